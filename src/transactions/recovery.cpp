#include "transactions/recovery.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "common/atomic_write.h"
#include "common/identifiers.h"
#include "os/folder_listing.h"
#include "os/fs.h"
#include "transactions/failure_texts.h"
#include "transactions/file_steps.h"
#include "transactions/snapshot_index.h"
#include "transactions/transaction.h"

namespace helmwise {
namespace {
using tx_detail::PathKind;
using tx_detail::RemovableFolder;

// The manifest a marker names must lie below the snapshots folder, and the
// stored part below it must not climb out again.
bool is_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (const auto& component : folder) {
    if (p == path.end() || *p != component) return false;
    ++p;
  }
  if (p == path.end()) return false;
  for (; p != path.end(); ++p) {
    if (*p == "." || *p == "..") return false;
  }
  return true;
}

// The form of the ids the program gives its transactions: a hyphenated
// lower-case UUID (36 characters).
bool is_transaction_folder_name(std::string_view name) { return is_uuid_string(name); }

// An entry of a listed folder; its kind is the entry's own (a link is a link).
struct ListedEntry {
  std::filesystem::path path;
  os::EntryKind kind = os::EntryKind::other;
};

// The entries of a folder; an unreadable folder reads as empty (the clean-up
// is best effort).
std::vector<ListedEntry> list_folder(const std::filesystem::path& folder) {
  std::vector<ListedEntry> entries;
  (void)os::for_each_folder_entry(folder, true, [&](const os::FolderEntry& entry) {
    entries.push_back({folder / entry.name, entry.info.kind});
    return true;
  });
  return entries;
}

void remove_temp_files(const std::vector<ListedEntry>& entries, std::string_view target_name,
                       std::vector<std::filesystem::path>& removed) {
  for (const auto& entry : entries) {
    if (!is_atomic_temp_name(entry.path.filename().native(), target_name)) continue;
    if (auto gone = remove_stale_temp_file(entry.path); gone && *gone) {
      removed.push_back(entry.path);
    }
  }
}

void remove_temp_files_in(const std::filesystem::path& folder, std::string_view target_name,
                          std::vector<std::filesystem::path>& removed) {
  for (std::filesystem::path& gone : remove_stale_temp_files(folder, [&](std::string_view name) {
         return target_name.empty() || name == target_name;
       })) {
    removed.push_back(std::move(gone));
  }
}

bool older(const CommittedSnapshot& a, const CommittedSnapshot& b) {
  return tx_detail::snapshot_key_less(a.manifest.createdOrder, a.manifest.createdAt,
                                      b.manifest.createdOrder, b.manifest.createdAt);
}

// The transaction a marker names, which no clean-up may take.
struct OpenFolder {
  std::string folder;
  std::string id;
};

// The folders of runs that ended before their transaction was open: a
// snapshot folder with a transaction id's name that holds no manifest, or
// whose own manifest still says "snapshot_created" while no marker names it
// (the opening ended between the manifest and the marker). Neither the open
// transaction's folder nor one that an opening of this process still holds.
RemovableFolder ended_openings(const OpenFolder& open) {
  return [open](std::string_view name, bool manifest_missing, const TransactionManifest* manifest) {
    if (!is_transaction_folder_name(name) || name == open.folder || name == open.id ||
        is_transaction_live(name)) {
      return false;
    }
    if (manifest_missing) return true;
    return manifest && manifest->status == TransactionStatus::SnapshotCreated &&
           manifest->transactionId == name;
  };
}

// The recovery proper, under the recovery lock. `open` is set whenever the
// marker's state is known: nothing there, or the transaction it names.
Result<std::optional<TransactionSummary>> recover_locked(const std::filesystem::path& state_dir,
                                                         const std::vector<ManagedFile>& files,
                                                         std::string_view completed_at,
                                                         std::optional<OpenFolder>& open) {
  const std::filesystem::path marker_path = state_dir / kActiveTransactionFile;
  // An entry whose metadata cannot be read goes on to the read, which
  // reports why.
  if (auto kind = tx_detail::probe_path(marker_path); kind && *kind != PathKind::RegularFile) {
    if (*kind == PathKind::Missing) open.emplace();
    return std::optional<TransactionSummary>();
  }
  auto marker = load_active_transaction(marker_path);
  if (!marker) return std::move(marker).take_failure();
  open = OpenFolder{std::filesystem::path(marker->manifestPath).parent_path().filename().native(),
                    marker->transactionId};
  if (is_transaction_live(marker->transactionId)) return std::optional<TransactionSummary>();
  if (marker->schemaVersion != kTransactionSchemaVersion) {
    return failure(kActiveVersionUnsupported + std::to_string(marker->schemaVersion));
  }

  const std::filesystem::path manifest_path(marker->manifestPath);
  if (!is_below(manifest_path, state_dir / kSnapshotsFolder)) {
    return failure(kActiveManifestOutside + path_to_text(manifest_path));
  }
  auto manifest = load_transaction_manifest(manifest_path);
  if (!manifest) return std::move(manifest).take_failure();
  if (manifest->transactionId != marker->transactionId) {
    return failure(kActiveIdMismatch);
  }

  if (manifest->status == TransactionStatus::Committed ||
      manifest->status == TransactionStatus::RolledBack) {
    // The transaction had ended; only its bookkeeping was cut short.
    if (auto s = save_last_transaction(state_dir, manifest_path, *manifest); !s) {
      return std::move(s).take_failure();
    }
    if (auto s = clear_active_transaction(state_dir); !s) return std::move(s).take_failure();
    return std::optional<TransactionSummary>(summarize_transaction(manifest_path, *manifest));
  }

  OpenTransaction tx{state_dir, manifest_path, std::move(*manifest), files, LiveRegistration()};
  if (auto s = roll_back_transaction(tx, completed_at, kTransactionInterrupted); !s) {
    return std::move(s).take_failure();
  }
  return std::optional<TransactionSummary>(summarize_transaction(tx.manifestPath, tx.manifest));
}
}  // namespace

Result<std::optional<TransactionSummary>> recover_interrupted_transaction(
    const std::filesystem::path& state_dir, const std::vector<ManagedFile>& files,
    std::string_view completed_at) {
  std::lock_guard guard(tx_detail::recovery_lock());
  std::optional<OpenFolder> open;
  auto recovered = recover_locked(state_dir, files, completed_at, open);
  // A run that ended abruptly may have left the order index stale (a
  // snapshot folder made after its last line), which would make every
  // status read go through every manifest; costs one look when it is fresh.
  // A marker that cannot be read leaves every snapshot folder alone.
  if (open) (void)tx_detail::repair_snapshot_index(state_dir, ended_openings(*open));
  return recovered;
}

Result<std::optional<TransactionSummary>> recover_before_change(
    const std::filesystem::path& state_dir, const std::vector<ManagedFile>& files,
    std::string_view completed_at) {
  auto recovered = recover_interrupted_transaction(state_dir, files, completed_at);
  if (recovered) (void)remove_interrupted_leftovers(state_dir, files);
  return recovered;
}

std::vector<std::filesystem::path> remove_interrupted_leftovers(
    const std::filesystem::path& state_dir, const std::vector<ManagedFile>& files) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  std::lock_guard guard(tx_detail::recovery_lock());

  // Everything in the state folder is the program's own; elsewhere only the
  // temp files of a managed file's own name are.
  remove_temp_files_in(state_dir, {}, removed);
  for (const ManagedFile& file : files) {
    const fs::path folder = file.path.parent_path();
    if (folder != state_dir) remove_temp_files_in(folder, file.path.filename().native(), removed);
    if (auto end = resolve_write_target(file.path); end && *end != file.path) {
      remove_temp_files_in(end->parent_path(), end->filename().native(), removed);
    }
  }

  // The open transaction's folder stays whatever it holds; a marker that
  // cannot be read leaves every snapshot folder alone.
  const fs::path marker_path = state_dir / kActiveTransactionFile;
  auto present = tx_detail::anything_at(marker_path);
  if (!present) return removed;
  OpenFolder open;
  if (*present) {
    auto marker = load_active_transaction(marker_path);
    if (!marker) return removed;
    open.folder = fs::path(marker->manifestPath).parent_path().filename().native();
    open.id = marker->transactionId;
  }

  // Only the open transaction and the openings and transaction after the
  // index's last look can have been cut short: the folders of a long
  // history before them are not visited, so that a change costs the same
  // however many snapshots are kept.
  std::vector<std::string> names = tx_detail::folders_to_sweep(state_dir);
  if (!open.folder.empty()) names.push_back(open.folder);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  const RemovableFolder ended = ended_openings(open);
  const fs::path snapshots = state_dir / kSnapshotsFolder;
  for (const std::string& name : names) {
    if (!is_transaction_folder_name(name)) continue;
    const fs::path folder = snapshots / name;
    // A real folder, never a link's target.
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) continue;
    const std::vector<ListedEntry> inside = list_folder(folder);
    const bool has_manifest = std::any_of(inside.begin(), inside.end(), [](const auto& e) {
      return e.path.filename() == kManifestFile;
    });
    if (!has_manifest && ended(name, true, nullptr)) {
      // An opening that ended before its manifest: nothing names it.
      if (os::remove_tree(folder)) removed.push_back(folder);
      continue;
    }
    remove_temp_files(inside, {}, removed);
  }
  // Removing a folder makes the order index stale; the repair also takes
  // the openings that ended after their manifest.
  for (fs::path& gone : tx_detail::repair_snapshot_index(state_dir, ended)) {
    removed.push_back(std::move(gone));
  }
  return removed;
}

Result<std::optional<TransactionSummary>> load_last_transaction(
    const std::filesystem::path& state_dir) {
  const std::filesystem::path path = state_dir / kLastTransactionFile;
  if (auto kind = tx_detail::probe_path(path); kind && *kind != PathKind::RegularFile) {
    return std::optional<TransactionSummary>();
  }
  auto summary = load_transaction_summary(path);
  if (!summary) return std::move(summary).take_failure();
  return std::optional<TransactionSummary>(std::move(*summary));
}

bool has_failed_rollback(const std::filesystem::path& state_dir) {
  const std::filesystem::path marker_path = state_dir / kActiveTransactionFile;
  auto marker_present = [&marker_path] {
    auto present = tx_detail::anything_at(marker_path);
    return !present || *present;
  };
  if (!marker_present()) return false;
  // Another instance's recovery may end the transaction between the looks:
  // a marker that is gone once a read failed leaves nothing pending.
  auto marker = load_active_transaction(marker_path);
  if (!marker) return marker_present();
  auto manifest = load_transaction_manifest(std::filesystem::path(marker->manifestPath));
  if (!manifest) return marker_present();
  return manifest->status == TransactionStatus::RollbackFailed;
}

Result<std::optional<CommittedSnapshot>> find_latest_committed_snapshot(
    const std::filesystem::path& state_dir, const std::vector<ManagedFile>& files) {
  const std::filesystem::path folder = state_dir / kSnapshotsFolder;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::optional<CommittedSnapshot>();
  if (int injected = os::fault_for("list", folder)) {
    return failure(kTransactionSnapshotsReadFailed + os::error_text(injected));
  }
  // A folder that cannot be listed is an error even when the index could
  // answer; opening it reads no entry of a long history.
  if (Status listable = os::check_listable(folder); !listable) {
    return failure(kTransactionSnapshotsReadFailed + listable.error());
  }

  // The order index names the newest snapshots, so that a long history
  // need not be listed and read; when it cannot answer, every manifest is.
  auto indexed = tx_detail::newest_snapshot_from_index(
      state_dir, [&files](const TransactionManifest& manifest) {
        return manifest.status == TransactionStatus::Committed &&
               static_cast<bool>(validate_manifest_against_files(manifest, files));
      });
  if (indexed) return std::move(*indexed);

  auto found = list_committed_snapshots(state_dir, files);
  if (!found) return std::move(found).take_failure();
  if (found->empty()) return std::optional<CommittedSnapshot>();
  return std::optional<CommittedSnapshot>(std::move(found->back()));
}

Result<std::vector<CommittedSnapshot>> list_committed_snapshots(
    const std::filesystem::path& state_dir, const std::vector<ManagedFile>& files) {
  const std::filesystem::path folder = state_dir / kSnapshotsFolder;
  std::vector<CommittedSnapshot> found;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return found;
  if (int injected = os::fault_for("list", folder)) {
    return failure(kTransactionSnapshotsReadFailed + os::error_text(injected));
  }
  Status listed = os::for_each_folder_entry(folder, true, [&](const os::FolderEntry& entry) {
    std::filesystem::path manifest_path = folder / entry.name / kManifestFile;
    auto kind = tx_detail::probe_path(manifest_path);
    if (!kind || *kind != PathKind::RegularFile) return true;
    auto manifest = load_transaction_manifest(manifest_path);
    if (!manifest || manifest->status != TransactionStatus::Committed) return true;
    if (!validate_manifest_against_files(*manifest, files)) return true;
    found.push_back({std::move(manifest_path), std::move(*manifest)});
    return true;
  });
  if (!listed) return failure(kTransactionSnapshotsReadFailed + listed.error());
  std::stable_sort(found.begin(), found.end(), older);
  return found;
}

}  // namespace helmwise
