/*
 * Finds and puts back configuration snapshots that consist of a "snapshot.<number>.json" record
 * and ".bak.<number>" copies beside the files they were taken from. find_latest_legacy_snapshot
 * lists the state folder, keeps the records that pass every check and returns the one with the
 * highest number. restore_legacy_snapshot then takes that record's timestamp and flags and, for
 * each of four files, either copies the backup over it or removes it. The timestamp links the two
 * halves, which is why a record is accepted only when it agrees with the file name.
 */
#include "transactions/legacy_snapshot.h"

#include <algorithm>
#include <system_error>

#include "common/atomic_write.h"
#include "common/failure_texts.h"
#include "common/state_read.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "os/folder_listing.h"
#include "os/fs.h"
#include "transactions/failure_texts.h"
#include "transactions/file_steps.h"
#include "transactions/transaction.h"

namespace helmwise {
namespace {
using tx_detail::PathKind;

constexpr std::string_view kPrefix = "snapshot.";
constexpr std::string_view kSuffix = ".json";

// An unsigned 64-bit decimal: one optional "+", then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a further 5
    // gives exactly UINT64_MAX and passes, while a 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::string> text_field(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return failure(std::string("missing field `") + key + "`");
  // A null value fails here as a wrong type; only an absent key is reported as missing.
  if (!it->is_string()) {
    return failure("invalid type: " + json::describe_found(*it) + ", expected a string (field `" +
                   key + "`)");
  }
  return it->get<std::string>();
}

Result<bool> bool_field(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return failure(std::string("missing field `") + key + "`");
  if (!it->is_boolean()) {
    return failure("invalid type: " + json::describe_found(*it) + ", expected a boolean (field `" +
                   key + "`)");
  }
  return it->get<bool>();
}
}  // namespace

Result<ConfigurationSnapshot> read_configuration_snapshot(std::string_view text) {
  auto doc = json::read_document(text);
  if (!doc) return std::move(doc).take_failure();
  const json::Value& v = doc->value;
  if (!v.is_object()) {
    return failure("invalid type: " + json::describe_found(v) + ", expected a map" +
                   json::at(doc->end));
  }
  ConfigurationSnapshot s;
  auto version = text_field(v, "version");
  if (!version) return std::move(version).take_failure();
  auto timestamp = text_field(v, "timestamp");
  if (!timestamp) return std::move(timestamp).take_failure();
  s.version = std::move(*version);
  s.timestamp = std::move(*timestamp);
  struct Flag {
    const char* key;
    bool* out;
  } flags[] = {{"codexConfigExisted", &s.codexConfigExisted},
               {"stateExisted", &s.stateExisted},
               {"modelsExisted", &s.modelsExisted},
               {"keyExisted", &s.keyExisted}};
  // The first bad field ends the reading, so an empty object is reported as lacking `version`.
  // Keys not asked for here are ignored.
  for (const Flag& f : flags) {
    auto b = bool_field(v, f.key);
    if (!b) return std::move(b).take_failure();
    *f.out = *b;
  }
  return s;
}

std::optional<LegacySnapshotEntry> read_legacy_snapshot_entry(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (!is_valid_utf8(name)) return std::nullopt;
  // Prefix and suffix take 9 and 5 characters, so at least 15 are needed. "snapshot.json" has 13
  // and would match both by sharing its dot; the length computed for the number below would then
  // wrap around.
  if (name.size() <= kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return std::nullopt;
  }
  auto number = parse_u64(
      std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
  if (!number) return std::nullopt;

  auto raw = read_state_file(path, kRecordCap);
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  auto snapshot = read_configuration_snapshot(*raw);
  // The timestamp must be the plain decimal form of the number. "snapshot.+7.json" is read as 7
  // and needs the timestamp "7"; "+7" or "07" inside the record is refused.
  if (!snapshot || snapshot->timestamp != std::to_string(*number)) return std::nullopt;
  return LegacySnapshotEntry{path, *number, std::move(*snapshot)};
}

Result<std::vector<LegacySnapshotEntry>> collect_snapshot_files(
    const std::filesystem::path& state_dir) {
  std::vector<LegacySnapshotEntry> found;
  Status listed = os::for_each_folder_entry(state_dir, true, [&](const os::FolderEntry& entry) {
    // A file that is no usable snapshot is skipped, so one damaged record does not hide the
    // others; only a failed listing makes the whole search fail.
    if (auto snapshot = read_legacy_snapshot_entry(state_dir / entry.name)) {
      found.push_back(std::move(*snapshot));
    }
    return true;
  });
  if (!listed) return std::move(listed).take_failure();
  return found;
}

Result<std::optional<LegacySnapshotEntry>> find_latest_legacy_snapshot(
    const std::filesystem::path& state_dir) {
  std::error_code ec;
  // A missing folder and one whose status can't be read both end here as "no snapshot", because
  // the error code is not looked at.
  if (!std::filesystem::is_directory(state_dir, ec)) return std::optional<LegacySnapshotEntry>();
  auto collected = collect_snapshot_files(state_dir);
  if (!collected) return failure(kLegacySnapshotsReadFailed + collected.error());
  std::vector<LegacySnapshotEntry> found = std::move(*collected);
  if (found.empty()) return std::optional<LegacySnapshotEntry>();
  // Compares numbers, not names: as text, "9" would sort after "10". Among equal numbers the
  // stable sort keeps the listing order, so the last one listed is taken.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.number < b.number; });
  return std::optional<LegacySnapshotEntry>(std::move(found.back()));
}

Status restore_legacy_snapshot(const AppPaths& paths, const ConfigurationSnapshot& snapshot) {
  const struct {
    std::filesystem::path target;
    bool existed;
  } steps[] = {
      {paths.codexConfigPath, snapshot.codexConfigExisted},
      {paths.stateDir / kInstallStateFile, snapshot.stateExisted},
      {paths.stateDir / kModelCatalogFile, snapshot.modelsExisted},
      {paths.stateDir / kRouterSecretFile, snapshot.keyExisted},
  };
  // Stops at the first failure and leaves the files already handled as they are; nothing is undone
  // in this function.
  for (const auto& step : steps) {
    if (auto s = restore_legacy_snapshot_file(step.target, snapshot.timestamp, step.existed); !s) {
      return s;
    }
  }
  return {};
}

Status restore_legacy_snapshot_file(const std::filesystem::path& target, std::string_view stamp,
                                    bool existed) {
  // The file did not exist when the snapshot was taken, so restoring means removing it. One that
  // is already gone counts as done, which lets a restore be repeated.
  if (!existed) {
    auto kind = tx_detail::probe_path(target);
    // Unreadable metadata does not prove the target absent.
    if (!kind) return failure(cleanup_failed_error(target, kind.error()));
    if (*kind == PathKind::Missing) return {};
    if (auto removed = tx_detail::remove_file(target); !removed) {
      return failure(cleanup_failed_error(target, removed.error()));
    }
    return {};
  }

  const std::filesystem::path folder = target.parent_path();
  if (folder.empty()) return failure(kBackupFolderUnknown + path_to_text(target));
  const std::string name = target.filename().native();
  if (name.empty() || !is_valid_utf8(name))
    return failure(kBackupNameInvalid + path_to_text(target));
  // For a target "a.json" and the stamp "42" this is "a.json.bak.42" in the same folder. Stamps
  // from read_legacy_snapshot_entry are digits only, so they can't add a folder to the path.
  const std::filesystem::path copy = folder / (name + ".bak." + std::string(stamp));
  auto kind = tx_detail::probe_path(copy);
  // Checked before the target is touched: a copy that is missing, is not a regular file or can't
  // be probed gives the same "incomplete" failure, and the current file stays in place.
  if (!kind || *kind != PathKind::RegularFile) {
    return failure(kLegacySnapshotIncomplete + path_to_text(copy));
  }
  if (Status copied = os::copy_file_over(copy, target); !copied) {
    return failure(kRestoreStep + path_to_text(target) + kStepFailedTail + copied.error());
  }
  return {};
}

}  // namespace helmwise
