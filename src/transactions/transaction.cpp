/*
 * Opens, commits and rolls back transactions over a set of managed files, with durable records on
 * disk and a process-wide table of live ids in memory. An opening copies the existing files into a
 * snapshot folder, saves the manifest and then the marker, and refuses to start while a marker
 * stands. Commit and rollback run the records in the same order: manifest, last-transaction
 * summary, and the removal of the marker at the end, so an early failure leaves the marker in
 * place. Rollback relies on restore_from_manifest, which checks the manifest against the caller's
 * file list before it touches a target.
 */
#include "transactions/transaction.h"

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "common/atomic_write.h"
#include "common/failure_texts.h"
#include "common/identifiers.h"
#include "common/state_read.h"
#include "os/fs.h"
#include "os/utf8.h"
#include "transactions/failure_texts.h"
#include "transactions/file_steps.h"
#include "transactions/snapshot_index.h"

namespace helmwise {
namespace {
using tx_detail::PathKind;

// Counted, so that a second handle of a reused id does not lose its
// protection when the first one goes away.
struct LiveIds {
  std::mutex lock;
  // An id has an entry exactly while its count is at least one, so presence alone tells that it is
  // live. The transparent std::less<> lets a string_view be looked up without building a string.
  std::map<std::string, int, std::less<>> counts;
};

LiveIds& live_ids() {
  // Built at the first call, which the language makes safe across threads.
  static LiveIds ids;
  return ids;
}

// Explicit ASCII ranges do not depend on the locale, and the bytes of a multi-byte UTF-8 character
// fall outside them.
bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The id becomes a folder name below the snapshots folder, so it must not be able to lead
// elsewhere: "../x" fails at its first dot. Unlike a file id it may not hold "_".
bool valid_transaction_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!is_letter_or_digit(c) && c != '-') return false;
  }
  return true;
}

// The id becomes the stem of the backup's name; without dots and slashes the backup stays directly
// inside the snapshot folder.
bool valid_file_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!is_letter_or_digit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// A backup name from a stored manifest names one file inside the snapshot
// folder and nothing else.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Stored text can hold a NUL, which a system call would take as the end of the name, so the name
  // opened would differ from the one checked.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Nanoseconds since the clock's epoch as a plain decimal. Orders compare by length first, so 999
// sorts before 1000; a minus sign would break that, as "-5" is longer than "7" and would sort
// after it, hence the refusal of negative times.
Result<std::string> created_order(const os::Clock& clock) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch());
  if (ns.count() < 0) {
    return failure(kTransactionOrderFailed);
  }
  return std::to_string(ns.count());
}

ActiveTransaction marker_for(const OpenTransaction& open) {
  return ActiveTransaction{kTransactionSchemaVersion, open.manifest.transactionId,
                           path_to_text(open.manifestPath)};
}
}  // namespace

LiveRegistration::LiveRegistration(std::string transaction_id)
    : id_(std::move(transaction_id)), active_(true) {
  LiveIds& ids = live_ids();
  std::lock_guard guard(ids.lock);
  // A new entry starts at 0 and becomes 1; a second handle of the same id makes it 2.
  ++ids.counts[id_];
}

LiveRegistration::LiveRegistration(LiveRegistration&& other) noexcept
    : id_(std::move(other.id_)), active_(other.active_) {
  // The move hands over the one count that the source held without touching the table. If the
  // source stayed active, both destructors would subtract for a single registration.
  other.active_ = false;
}

LiveRegistration& LiveRegistration::operator=(LiveRegistration&& other) noexcept {
  if (this != &other) {
    // The id held so far must be given back before it is overwritten, or its count would never
    // fall again and it would stay live for the rest of the process. The self-move test above
    // keeps this from dropping a registration that is still wanted.
    release();
    id_ = std::move(other.id_);
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

LiveRegistration::~LiveRegistration() { release(); }

// May be called repeatedly: the flag is cleared at the first call, so the destructor after an
// explicit release subtracts nothing.
void LiveRegistration::release() {
  if (!active_) return;
  active_ = false;
  LiveIds& ids = live_ids();
  std::lock_guard guard(ids.lock);
  auto it = ids.counts.find(id_);
  // With two handles of one id, the first release lowers 2 to 1 and the id stays live; the second
  // reaches 0 and erases the entry, since a lookup does not read the count.
  if (it != ids.counts.end() && --it->second <= 0) ids.counts.erase(it);
}

bool is_transaction_live(std::string_view transaction_id) {
  LiveIds& ids = live_ids();
  std::lock_guard guard(ids.lock);
  return ids.counts.find(transaction_id) != ids.counts.end();
}

Status validate_managed_file_set(const std::vector<ManagedFile>& files) {
  if (files.empty()) return failure(kNoManagedFiles);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& id = files[i].id;
    if (!valid_file_id(id)) return failure(kManagedFileIdInvalid + id);
    // Two files of one id would share one backup name, and the second backup would replace the
    // first. Each id is compared with those before it.
    for (std::size_t j = 0; j < i; ++j) {
      if (files[j].id == id) return failure(kManagedFileIdRepeated + id);
    }
    // The manifest keeps the path as text; it must read back as the same path.
    if (!os::is_valid_utf8(files[i].path.native())) {
      return failure(kPathNotUtf8Error + path_to_text(files[i].path.parent_path()));
    }
  }
  return {};
}

Result<OpenTransaction> begin_transaction(const std::filesystem::path& state_dir,
                                          std::string_view transaction_id,
                                          std::string_view operation, std::string_view created_at,
                                          std::string_view app_version,
                                          const std::vector<ManagedFile>& files,
                                          const os::Clock& clock) {
  if (!valid_transaction_id(transaction_id)) return failure(kTransactionIdInvalid);
  if (auto valid = validate_managed_file_set(files); !valid) return std::move(valid).take_failure();

  // Held until the return, so that no other holder of this lock can act between the look for the
  // marker and the writing of it. The input checks above come first and leave the disk untouched
  // when they fail.
  std::lock_guard guard(tx_detail::recovery_lock());
  if (Status made = os::create_private_folders(state_dir); !made) {
    return failure(kTransactionFolderFailed + made.error());
  }

  const std::filesystem::path marker_path = state_dir / kActiveTransactionFile;
  // Anything there, even a folder or an entry whose metadata cannot be read,
  // may be an open transaction.
  auto present = tx_detail::anything_at(marker_path);
  if (!present || *present) {
    return failure(kTransactionUnfinished + path_to_text(marker_path));
  }

  // Judged before the new folder changes the snapshots folder's time.
  const tx_detail::SnapshotIndexMark index_mark = tx_detail::mark_snapshot_index(state_dir);
  const std::filesystem::path snapshot_dir =
      state_dir / kSnapshotsFolder / std::string(transaction_id);
  if (Status made = os::create_private_folders(snapshot_dir); !made) {
    return failure(kSnapshotFolderFailed + made.error());
  }

  auto open = snapshot_managed_files(files, snapshot_dir, transaction_id, operation, created_at,
                                     app_version, marker_path, state_dir, clock);
  // A failed opening leaves no half snapshot behind.
  if (!open) {
    (void)os::remove_tree(snapshot_dir);
    return open;
  }
  // Before the caller can commit it, so that no committed snapshot lacks its
  // line in a fresh index.
  tx_detail::record_snapshot_in_index(state_dir, index_mark, transaction_id,
                                      open->manifest.createdOrder, open->manifest.createdAt);
  return open;
}

Result<OpenTransaction> snapshot_managed_files(
    const std::vector<ManagedFile>& files, const std::filesystem::path& snapshot_dir,
    std::string_view transaction_id, std::string_view operation, std::string_view created_at,
    std::string_view app_version, const std::filesystem::path& marker_path,
    const std::filesystem::path& state_dir, const os::Clock& clock) {
  TransactionManifest manifest;
  for (const ManagedFile& file : files) {
    // Starts out as a missing file; the flag, the backup name and the checksum are filled in
    // together once the backup is written.
    SnapshotFile entry{file.id, path_to_text(file.path), false, std::nullopt, std::nullopt};
    // Only a path that surely holds nothing is recorded as missing: a
    // rollback deletes whatever then stands at a missing file's path.
    auto kind = tx_detail::probe_path(file.path);
    if (!kind) return failure(kReadStep + file.id + kFileSnapshotReadTail + kind.error());
    if (*kind == PathKind::Other) {
      return failure(kManagedPathNotFile + path_to_text(file.path));
    }
    if (*kind == PathKind::RegularFile) {
      // The file is read once, so the backup and the checksum describe the same bytes even if the
      // file changes meanwhile. restore_entry reads with the same cap; keep them in step, so that
      // a backup accepted here is not refused there.
      auto bytes = read_state_file(file.path, kModelCatalogCap);
      if (!bytes) return failure(kReadStep + file.id + kFileSnapshotReadTail + bytes.error());
      std::string backup = file.id + ".bak";
      if (auto w = write_file_atomically(snapshot_dir / backup, *bytes); !w) {
        return std::move(w).take_failure();
      }
      entry.existed = true;
      entry.backupFile = std::move(backup);
      // Taken from the bytes in memory, not from the backup, so a backup damaged on disk shows as
      // a mismatch at the restore.
      entry.sha256 = sha256_hex(*bytes);
    }
    manifest.files.push_back(std::move(entry));
  }

  auto order = created_order(clock);
  if (!order) return std::move(order).take_failure();

  manifest.schemaVersion = kTransactionSchemaVersion;
  manifest.transactionId = std::string(transaction_id);
  manifest.operation = std::string(operation);
  manifest.createdAt = std::string(created_at);
  manifest.createdOrder = std::move(*order);
  manifest.appVersion = std::string(app_version);
  manifest.status = TransactionStatus::SnapshotCreated;

  // The manifest is saved after the backups it names and before the marker that points to it. A
  // run cut short in between leaves a snapshot folder but no marker, with the managed files
  // unchanged.
  const std::filesystem::path manifest_path = snapshot_dir / kManifestFile;
  if (auto saved = save_transaction_manifest(manifest_path, manifest); !saved) {
    return std::move(saved).take_failure();
  }

  // The registration is made here, before the marker is written, so that a recovery in this
  // process that meets the marker finds the id live. The manifest has been moved from after this
  // line; read it through the handle.
  OpenTransaction open{state_dir, manifest_path, std::move(manifest), files,
                       LiveRegistration(std::string(transaction_id))};
  if (auto saved = save_active_transaction(marker_path, marker_for(open)); !saved) {
    // Returning drops the handle and its registration with it, so a failed opening leaves no id
    // counted.
    return std::move(saved).take_failure();
  }
  return open;
}

// Each step runs only after the one before succeeded. The status changes in memory before the
// first save, so after a failure it may say Committed although the commit did not finish; a
// rollback that follows overwrites it.
Status commit_transaction(OpenTransaction& open, std::string_view completed_at) {
  open.manifest.status = TransactionStatus::Committed;
  open.manifest.completedAt = std::string(completed_at);
  open.manifest.failure.reset();
  if (auto s = save_transaction_manifest(open.manifestPath, open.manifest); !s) return s;
  if (auto s = save_last_transaction(open.stateDir, open.manifestPath, open.manifest); !s) return s;
  if (auto s = clear_active_transaction(open.stateDir); !s) return s;
  // Released after the marker is gone; earlier, a recovery in this process could take the marker
  // for that of an interrupted run.
  open.live.release();
  return {};
}

Status roll_back_transaction(OpenTransaction& open, std::string_view completed_at,
                             std::string_view failure_text) {
  // The files go back before any record is written, so no record claims a rollback that has not
  // happened.
  Status restored = restore_from_manifest(open.manifestPath, open.manifest, open.files);
  open.manifest.completedAt = std::string(completed_at);
  if (restored) {
    // Set before the saves, because rollback_restored_files reads it when one of them fails: the
    // files are back even if the records are not.
    open.manifest.status = TransactionStatus::RolledBack;
    open.manifest.failure = std::string(failure_text);
    if (auto s = save_transaction_manifest(open.manifestPath, open.manifest); !s) return s;
    if (auto s = save_last_transaction(open.stateDir, open.manifestPath, open.manifest); !s) {
      return s;
    }
    if (auto s = clear_active_transaction(open.stateDir); !s) return s;
    open.live.release();
    return {};
  }

  const std::string& why = restored.error();
  open.manifest.status = TransactionStatus::RollbackFailed;
  // Keeps both reasons: a run that failed with "A" and a restore that failed with "B" are stored
  // as "A; rollback: B".
  open.manifest.failure = std::string(failure_text) + "; rollback: " + why;
  // Best effort: the marker must stay whatever else fails, so that no new
  // transaction opens over files in an unknown state.
  (void)save_transaction_manifest(open.manifestPath, open.manifest);
  (void)save_last_transaction(open.stateDir, open.manifestPath, open.manifest);
  (void)save_active_transaction(open.stateDir / kActiveTransactionFile, marker_for(open));
  return failure(kRollbackFailed + why + kRollbackManifestTail + path_to_text(open.manifestPath));
}

Status validate_manifest_against_files(const TransactionManifest& manifest,
                                       const std::vector<ManagedFile>& files) {
  if (auto valid = validate_managed_file_set(files); !valid) return valid;
  if (manifest.schemaVersion != kTransactionSchemaVersion) {
    return failure(kManifestVersionUnsupported + std::to_string(manifest.schemaVersion));
  }
  // Equal counts, unique ids in `files` and a match for each of them together pair the two lists
  // one to one. For files a and b, a manifest listing a twice passes this count but fails at b.
  if (manifest.files.size() != files.size()) return failure(kManifestFileCountMismatch);
  for (const ManagedFile& file : files) {
    const SnapshotFile* entry = nullptr;
    for (const SnapshotFile& e : manifest.files) {
      if (e.id == file.id) {
        entry = &e;
        break;
      }
    }
    if (!entry) return failure(kManifestMissingFile + file.id);
    // The restore writes and deletes at the manifest's stored paths, so each must be the path the
    // caller manages under that id.
    if (std::filesystem::path(entry->targetPath) != file.path) {
      return failure(kManifestTargetMismatch + file.id);
    }
  }
  return {};
}

namespace {

// Puts one entry back. A target that already holds exactly the snapshot's
// bytes is left alone: a full or read-only disk cannot fail what needs no
// write, and an unchanged file keeps its inode and time stamps.
Status restore_entry(const std::filesystem::path& snapshot_dir, const SnapshotFile& entry) {
  const std::filesystem::path target(entry.targetPath);
  if (entry.existed) {
    if (!entry.backupFile)
      return failure(kSnapshotNoBackupName + entry.id + kSnapshotNoBackupNameTail);
    if (!is_plain_file_name(*entry.backupFile)) {
      return failure(kSnapshotBackupPathInvalid + *entry.backupFile);
    }
    auto bytes = read_state_file(snapshot_dir / *entry.backupFile, kModelCatalogCap);
    if (!bytes) return failure(kReadStep + entry.id + kTransactionSnapshotReadTail + bytes.error());
    // A missing checksum counts as a mismatch. The test comes before the target is touched, so a
    // damaged backup never replaces the file that is there.
    if (!entry.sha256 || sha256_hex(*bytes) != *entry.sha256) {
      return failure(entry.id + kSnapshotChecksumMismatch);
    }
    // A target that cannot be read is no failure here; it is simply written anew.
    if (auto current = read_state_file(target, kModelCatalogCap); current && *current == *bytes) {
      return {};
    }
    return write_file_atomically(target, *bytes);
  }
  auto kind = tx_detail::probe_path(target);
  // A path whose metadata cannot be read is not known to be clean.
  if (!kind) return failure(cleanup_failed_error(target, kind.error()));
  // Already gone is success, which lets a restore be repeated.
  if (*kind == PathKind::Missing) return {};
  if (*kind == PathKind::Other) return failure(kCannotCleanNonFile + path_to_text(target));
  if (auto removed = tx_detail::remove_file(target); !removed) {
    return failure(cleanup_failed_error(target, removed.error()));
  }
  return {};
}

}  // namespace

Status restore_from_manifest(const std::filesystem::path& manifest_path,
                             const TransactionManifest& manifest,
                             const std::vector<ManagedFile>& files) {
  if (auto valid = validate_manifest_against_files(manifest, files); !valid) return valid;
  const std::filesystem::path snapshot_dir = manifest_path.parent_path();
  // A bare file name has an empty parent, and the backups would then be looked up relative to the
  // working directory.
  if (snapshot_dir.empty()) return failure(kManifestFolderInvalid + path_to_text(manifest_path));
  // A failed entry does not stop the others: as much as can go back does,
  // and the restore reports the first failure (a repeat redoes only what is
  // left, since restored entries are then left alone).
  Status first_failure;
  for (const SnapshotFile& entry : manifest.files) {
    // first_failure begins as a success, so while it tests true no failure has been kept. The
    // restore stands in the initializer and therefore runs for each entry, whatever the condition
    // gives.
    if (Status restored = restore_entry(snapshot_dir, entry); !restored && first_failure) {
      first_failure = std::move(restored);
    }
  }
  return first_failure;
}

// Copies the status, completion time and failure as they stand, so a caller sets them in the
// manifest first.
TransactionSummary summarize_transaction(const std::filesystem::path& manifest_path,
                                         const TransactionManifest& manifest) {
  return TransactionSummary{
      kTransactionSchemaVersion,   manifest.transactionId, manifest.operation, manifest.status,
      path_to_text(manifest_path), manifest.completedAt,   manifest.failure};
}

Status save_last_transaction(const std::filesystem::path& state_dir,
                             const std::filesystem::path& manifest_path,
                             const TransactionManifest& manifest) {
  return save_transaction_summary(state_dir / kLastTransactionFile,
                                  summarize_transaction(manifest_path, manifest));
}

Status clear_active_transaction(const std::filesystem::path& state_dir) {
  const std::filesystem::path marker_path = state_dir / kActiveTransactionFile;
  auto present = tx_detail::anything_at(marker_path);
  // Only a look that succeeded and found nothing ends here. If the look itself failed, the removal
  // is still tried and its result decides.
  if (present && !*present) return {};
  if (auto removed = tx_detail::remove_file(marker_path); !removed) {
    return failure(kMarkerCleanupStep + path_to_text(marker_path) + kStepFailedTail +
                   removed.error());
  }
  return {};
}

std::string cleanup_failed_error(const std::filesystem::path& path, std::string_view system_error) {
  return kCleanupStep + path_to_text(path) + kStepFailedTail + std::string(system_error);
}

}  // namespace helmwise
