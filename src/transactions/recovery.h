#pragma once

// Finishing or rolling back a transaction that an ended process (or a failed
// rollback) left open, and the read-only queries of the transaction records.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/app_paths.h"
#include "os/result.h"
#include "transactions/records.h"

namespace helmwise {

// Nothing when no transaction is open, or when the open one is held by a
// live handle of this process (it is in progress, not interrupted).
// Otherwise the summary of the transaction it finished or rolled back.
// Unless the marker cannot be read, it then repairs a stale snapshot order
// index, removing the folders of openings that ended before their marker
// (see remove_interrupted_leftovers); with a fresh index that costs one look.
Result<std::optional<TransactionSummary>> recover_interrupted_transaction(
    const std::filesystem::path& state_dir, const std::vector<ManagedFile>& files,
    std::string_view completed_at);

// For a run that is about to change the managed files (setup, restore,
// disconnect, the lifecycle's restore) and for the status read: the
// recovery above, then, when it succeeded, remove_interrupted_leftovers.
// Its cost stays flat however many snapshots exist.
Result<std::optional<TransactionSummary>> recover_before_change(
    const std::filesystem::path& state_dir, const std::vector<ManagedFile>& files,
    std::string_view completed_at);

// Removes what runs that ended abruptly left behind, best effort, and answers
// what it removed: temp files of the atomic writer (".<name>.<hex>.tmp") in
// the state folder, in the snapshot folders a kill can have left them in
// (the open transaction's, the newest the order index names, and those it
// does not name yet: never the rest of a long history) and, for each managed file only
// of that file's name, beside the file and beside the end of its link chain;
// and snapshot folders with a transaction id's name (a UUID) that are not the
// open transaction's and hold no manifest, or (among those the order index
// does not name yet: an opening adds its line after its marker) a manifest of
// their own id that still says "snapshot_created", the opening having ended
// before its marker. Nothing of another name form is touched. The order
// index is repaired after. Temp files of writes still under way in this process are
// skipped; runs under the recovery lock, which every opening holds from
// making its snapshot folder until its manifest and marker are written.
std::vector<std::filesystem::path> remove_interrupted_leftovers(
    const std::filesystem::path& state_dir, const std::vector<ManagedFile>& files);

// Nothing before the first finished transaction.
Result<std::optional<TransactionSummary>> load_last_transaction(
    const std::filesystem::path& state_dir);

// True when a marker exists and it, or the manifest it names, cannot be
// read, or the manifest says "rollback_failed". Never fails.
bool has_failed_rollback(const std::filesystem::path& state_dir);

struct CommittedSnapshot {
  std::filesystem::path manifestPath;
  TransactionManifest manifest;
};

// The newest committed snapshot that fits the managed file set; unusable
// snapshot folders are passed over silently.
Result<std::optional<CommittedSnapshot>> find_latest_committed_snapshot(
    const std::filesystem::path& state_dir, const std::vector<ManagedFile>& files);

// Every committed snapshot that fits the managed file set, oldest first in
// the order find_latest_committed_snapshot judges by (the newest is last).
// Reads every manifest; unusable snapshot folders are passed over silently.
Result<std::vector<CommittedSnapshot>> list_committed_snapshots(
    const std::filesystem::path& state_dir, const std::vector<ManagedFile>& files);

}  // namespace helmwise
