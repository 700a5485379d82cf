#pragma once

// Backups of the earlier single-file form: snapshot.<n>.json in the state
// folder and "<name>.bak.<stamp>" copies beside each managed file. Only read
// and restored, never written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_paths.h"
#include "os/result.h"

namespace helmwise {

struct ConfigurationSnapshot {
  std::string version;
  std::string timestamp;
  bool codexConfigExisted = false;
  bool stateExisted = false;
  bool modelsExisted = false;
  bool keyExisted = false;

  bool operator==(const ConfigurationSnapshot&) const = default;
};

struct LegacySnapshotEntry {
  std::filesystem::path path;
  std::uint64_t number = 0;
  ConfigurationSnapshot snapshot;
};

// All six keys required with their exact types; no key twice; unknown keys
// ignored; only white space after the object.
Result<ConfigurationSnapshot> read_configuration_snapshot(std::string_view text);

// Nothing unless the file is snapshot.<n>.json with a readable record whose
// stamp is n written in decimal.
std::optional<LegacySnapshotEntry> read_legacy_snapshot_entry(const std::filesystem::path& path);

// The snapshots of the state folder, in listing order. Fails when the folder
// cannot be listed.
Result<std::vector<LegacySnapshotEntry>> collect_snapshot_files(
    const std::filesystem::path& state_dir);

// The one with the largest number; among equal numbers the one listed last.
// Nothing when the state folder is not a folder or holds no snapshot.
Result<std::optional<LegacySnapshotEntry>> find_latest_legacy_snapshot(
    const std::filesystem::path& state_dir);

// The four managed files in their fixed order; the first failure ends it.
Status restore_legacy_snapshot(const AppPaths& paths, const ConfigurationSnapshot& snapshot);

// Copies "<name>.bak.<stamp>" back over the target, or deletes the target
// when the file did not exist at snapshot time.
Status restore_legacy_snapshot_file(const std::filesystem::path& target, std::string_view stamp,
                                    bool existed);

}  // namespace helmwise
