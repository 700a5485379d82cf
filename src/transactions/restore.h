#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_paths.h"
#include "contracts/results.h"
#include "os/result.h"
#include "setup/codex_config.h"
#include "transactions/recovery.h"

namespace helmwise {

// Puts the managed files back to the newest committed snapshot (else the
// newest legacy snapshot), itself as a "restore" transaction.
Result<RestoreResult> restore_latest_configuration();

// Removes what Helmwise manages from Codex's config.toml as a
// "disconnect_router" transaction; Helmwise's own state files stay.
Result<DisconnectResult> disconnect_from_router();

Status managed_config_still_present_error(const std::filesystem::path& codex_config_path,
                                          const HelmwiseValues& known = {});

// A managed file's backup in a committed snapshot: "" when the file did not
// exist then; nothing when the backup cannot be trusted (not in its
// snapshot folder, not there, not the bytes its checksum names).
std::optional<std::string> snapshot_backup(const CommittedSnapshot& snapshot,
                                           std::string_view file_id);

// The snapshot of the transaction `id` when it is a committed one of the
// managed file set; nothing otherwise (an id that names no folder of its
// own included).
std::optional<CommittedSnapshot> committed_snapshot_named(const std::filesystem::path& state_dir,
                                                          std::string_view id,
                                                          const std::vector<ManagedFile>& files);

// The protocol every change to the managed files shares.
struct RecoveredPaths {
  AppPaths paths;
  std::vector<ManagedFile> files;
};

// The paths and the managed file set, after finishing or rolling back a
// transaction that an ended process left open.
Result<RecoveredPaths> recovered_paths();

struct TransactionTexts {
  const char* operation;
  const char* change_failed;  // "…，已撤销本次操作: " put before the change's failure
  const char* commit_failed;  // the same before a failed commit's text
};

// The change inside one transaction: open, mark "writing", change, commit;
// any failure of the change or the commit is rolled back (the stored text
// redacted) and answered with the matching wrapper before the cause. A
// failure while saving the "writing" manifest, or of a time text once the
// transaction is open, leaves it open for the next recovery.
Status run_in_transaction(const AppPaths& paths, const std::vector<ManagedFile>& files,
                          const TransactionTexts& texts, const std::function<Status()>& change);

}  // namespace helmwise
