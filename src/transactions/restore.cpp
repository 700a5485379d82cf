/*
 * Puts the managed files back from a snapshot, or strips the managed settings from Codex's config.
 * Both operations start with recovered_paths, so a transaction left open is settled before
 * anything is judged. They then pick a source or check for work, and only after that pass a
 * closure to run_in_transaction, which opens a transaction of its own around it. The two snapshot
 * lookups only read; the disconnect uses them to learn what the config held before setup changed
 * it.
 */
#include "transactions/restore.h"

#include <functional>

#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "common/identifiers.h"
#include "common/state_read.h"
#include "common/time_text.h"
#include "contracts/redaction.h"
#include "helmwise/build_config.h"
#include "setup/codex_config.h"
#include "setup/install_state.h"
#include "transactions/failure_texts.h"
#include "transactions/legacy_snapshot.h"
#include "transactions/records.h"
#include "transactions/recovery.h"
#include "transactions/transaction.h"

namespace helmwise {

Status run_in_transaction(const AppPaths& paths, const std::vector<ManagedFile>& files,
                          const TransactionTexts& texts, const std::function<Status()>& change) {
  auto begun_at = now_rfc3339();
  if (!begun_at) return std::move(begun_at).take_failure();
  auto open = begin_transaction(paths.stateDir, new_uuid_string(), texts.operation, *begun_at,
                                build::kVersion, files);
  if (!open) return std::move(open).take_failure();
  open->manifest.status = TransactionStatus::Writing;
  // A failure here leaves the transaction open: the next recovery rolls it back.
  if (auto saved = save_transaction_manifest(open->manifestPath, open->manifest); !saved) {
    return saved;
  }

  // A rollback that reports failure still counts as an undo when rollback_restored_files confirms
  // the files are back. Only otherwise does the rollback's own failure replace the cause, because
  // the wrapper text says the operation was undone.
  auto undo = [&](const char* wrapper, const std::string& cause) -> Status {
    auto at = now_rfc3339();
    if (!at) return std::move(at).take_failure();
    Status rolled = roll_back_transaction(*open, *at, mask_outside_text(cause));
    if (!rolled && !rollback_restored_files(*open)) return rolled;
    return failure(std::string(wrapper) + cause);
  };

  if (Status changed = change(); !changed) return undo(texts.change_failed, changed.error());
  auto done_at = now_rfc3339();
  if (!done_at) return std::move(done_at).take_failure();
  if (Status committed = commit_transaction(*open, *done_at); !committed) {
    return undo(texts.commit_failed, committed.error());
  }
  return {};
}

Result<RecoveredPaths> recovered_paths() {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  if (Status text = require_utf8_paths(*paths); !text) return std::move(text).take_failure();
  auto files = managed_file_set(*paths);
  auto at = now_rfc3339();
  if (!at) return std::move(at).take_failure();
  // The summary is dropped, as only success matters here. A failed recovery stops the caller, so
  // no new transaction is opened over one that could not be settled.
  auto recovered = recover_before_change(paths->stateDir, files, *at);
  if (!recovered) return std::move(recovered).take_failure();
  return RecoveredPaths{std::move(*paths), std::move(files)};
}

Result<RestoreResult> restore_latest_configuration() {
  auto ready = recovered_paths();
  if (!ready) return std::move(ready).take_failure();
  const AppPaths& paths = ready->paths;
  const std::vector<ManagedFile>& files = ready->files;

  auto committed = find_latest_committed_snapshot(paths.stateDir, files);
  if (!committed) return std::move(committed).take_failure();
  std::optional<LegacySnapshotEntry> legacy;
  // Legacy snapshots are searched only when the committed search succeeded and found nothing; a
  // failed search has already returned.
  if (!*committed) {
    auto found = find_latest_legacy_snapshot(paths.stateDir);
    if (!found) return std::move(found).take_failure();
    if (!*found) return failure(kNoCompleteSnapshot);
    legacy = std::move(**found);
  }

  // The closures refer to locals of this frame, which outlive them because run_in_transaction
  // calls the change before it returns. The source is fixed before the transaction opens, so the
  // snapshot this restore makes cannot become its own source.
  std::function<Status()> change;
  std::filesystem::path source;
  if (*committed) {
    source = (*committed)->manifestPath;
    change = [&] {
      return restore_from_manifest((*committed)->manifestPath, (*committed)->manifest, files);
    };
  } else {
    source = legacy->path;
    change = [&] { return restore_legacy_snapshot(paths, legacy->snapshot); };
  }
  Status done = run_in_transaction(paths, files,
                                   {"restore", kRestoreChangeFailed, kRestoreCommitFailed}, change);
  if (!done) return std::move(done).take_failure();
  return RestoreResult{path_to_text(source), "已恢复最近一次的完整设置；重新打开 Codex 后生效"};
}

// Success means the config was checked and holds no managed content; a check that fails is passed
// on as a failure, not taken as absence.
Status managed_config_still_present_error(const std::filesystem::path& codex_config_path,
                                          const HelmwiseValues& known) {
  auto present = codex_config_has_managed_content(codex_config_path, known);
  if (!present) return std::move(present).take_failure();
  if (*present) return failure(kManagedConfigStillPresent);
  return {};
}

std::optional<std::string> snapshot_backup(const CommittedSnapshot& snapshot,
                                           std::string_view file_id) {
  for (const SnapshotFile& entry : snapshot.manifest.files) {
    if (entry.id != file_id) continue;
    // An empty backup with a matching checksum also gives an empty string, so a caller that must
    // tell the two apart needs the entry's existed flag.
    if (!entry.existed) return std::string();
    // Only a bare file name passes: "a.bak" equals its own filename(), while "../a.bak" yields
    // "a.bak" and is refused before it is joined to the snapshot folder.
    if (!entry.backupFile || !entry.sha256 ||
        std::filesystem::path(*entry.backupFile).filename() != *entry.backupFile) {
      return std::nullopt;
    }
    auto bytes =
        read_state_file(snapshot.manifestPath.parent_path() / *entry.backupFile, kModelCatalogCap);
    if (!bytes || sha256_hex(*bytes) != *entry.sha256) return std::nullopt;
    return std::move(*bytes);
  }
  return std::nullopt;
}

std::optional<CommittedSnapshot> committed_snapshot_named(const std::filesystem::path& state_dir,
                                                          std::string_view id,
                                                          const std::vector<ManagedFile>& files) {
  const std::filesystem::path name(id);
  // The id must be a single path component: "a/b" has the filename "b", so it is refused. "." and
  // ".." equal their own filename and need the explicit comparison.
  if (id.empty() || name.filename() != name || id == "." || id == "..") return std::nullopt;
  const std::filesystem::path manifest_path = state_dir / kSnapshotsFolder / name / kManifestFile;
  auto manifest = load_transaction_manifest(manifest_path);
  // The manifest must carry the id it was looked up by, so a snapshot folder copied under another
  // name does not pass for that transaction.
  if (!manifest || manifest->transactionId != id ||
      manifest->status != TransactionStatus::Committed ||
      !validate_manifest_against_files(*manifest, files)) {
    return std::nullopt;
  }
  return CommittedSnapshot{manifest_path, std::move(*manifest)};
}

namespace {

// Whether the disconnect may drop a [model_providers] header its removal
// leaves empty: the setup that put Helmwise's table there (the routing
// state's transaction) started from a file without that table.
bool setup_added_providers_table(const AppPaths& paths, const std::vector<ManagedFile>& files) {
  // Any doubt along this chain answers false, which keeps the header: an empty leftover is
  // preferred to dropping one that was there before setup.
  auto state = read_install_state(paths.stateDir);
  if (!state || !state->transactionId) return false;
  auto setup = committed_snapshot_named(paths.stateDir, *state->transactionId, files);
  if (!setup) return false;
  auto before = snapshot_backup(*setup, "codex-config");
  if (!before) return false;
  return codex_config_text_lacks_key(*before, "model_providers");
}

}  // namespace

Result<DisconnectResult> disconnect_from_router() {
  auto ready = recovered_paths();
  if (!ready) return std::move(ready).take_failure();
  const AppPaths& paths = ready->paths;
  const std::vector<ManagedFile>& files = ready->files;

  const HelmwiseValues known = helmwise_values_in(paths.stateDir);
  // Checked before a transaction opens, so a disconnect with nothing to remove succeeds without
  // making a snapshot.
  auto present = codex_config_has_managed_content(paths.codexConfigPath, known);
  if (!present) return std::move(present).take_failure();
  if (!*present) return DisconnectResult{false, "当前已是官方设置，无需断开"};

  const bool drop_providers_header = setup_added_providers_table(paths, files);
  Status done = run_in_transaction(
      paths, files, {"disconnect_router", kDisconnectChangeFailed, kDisconnectCommitFailed},
      [&]() -> Status {
        if (auto removed =
                remove_managed_codex_settings(paths.codexConfigPath, known, drop_providers_header);
            !removed) {
          return std::move(removed).take_failure();
        }
        // Checked inside the change, so managed content that survives the removal causes a
        // rollback instead of a commit.
        return managed_config_still_present_error(paths.codexConfigPath, known);
      });
  if (!done) return std::move(done).take_failure();
  return DisconnectResult{true,
                          "已从 Codex 设置中移除模型服务，恢复官方默认；重新打开 Codex 后生效"};
}

}  // namespace helmwise
