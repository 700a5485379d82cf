#pragma once

// The order index of the snapshots: a file in the state folder with one line
// "<createdOrder>\t<createdAt>\t<folder name>\t<stamp>\n" for every snapshot
// folder whose manifest could be read when the line was written, sorted
// oldest first as the search for the newest snapshot compares them. A
// line's stamp is the modification time of the snapshots folder right after
// it was written; the index speaks for the folder only while its last line
// is complete and carries the folder's current time, since adding, removing
// or renaming a snapshot folder changes that time. begin_transaction writes
// it, and the recovery repairs it after a run that ended abruptly or a
// clean-up that removed folders; losing or damaging it costs only speed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transactions/recovery.h"

namespace helmwise::tx_detail {

// Kept beside the snapshots folder, not in it, so that writing it never
// changes the folder's time.
inline constexpr const char* kSnapshotOrderFile = "snapshot-order.log";

// The order of snapshots: createdOrder as a decimal without leading zeros
// (the shorter text is the smaller; equal lengths byte by byte, so the empty
// order of old manifests comes first), then createdAt byte by byte.
bool snapshot_key_less(std::string_view order_a, std::string_view at_a, std::string_view order_b,
                       std::string_view at_b);

// What begin_transaction learns before it creates its snapshot folder.
struct SnapshotIndexMark {
  bool fresh = false;  // the index speaks for the folder as it stands
  std::string lastOrder;
  std::string lastAt;
};
SnapshotIndexMark mark_snapshot_index(const std::filesystem::path& state_dir);

// After a new snapshot folder `name` got its manifest: appends its line when
// the index was fresh and the key sorts last, else writes the whole index
// anew: the lines of folders still there as they were, the manifests of the
// others read. Whatever fails, the index is removed rather than left wrong;
// the transaction never fails for it.
void record_snapshot_in_index(const std::filesystem::path& state_dir, const SnapshotIndexMark& mark,
                              std::string_view name, std::string_view order, std::string_view at);

// Asked, during a repair, of each snapshot folder (a real folder, no link)
// that the index does not name: whether it is to be removed. `manifest_missing`
// tells that nothing stands at its manifest's name; `manifest` is the one
// that reads, else null.
using RemovableFolder = std::function<bool(std::string_view name, bool manifest_missing,
                                           const TransactionManifest* manifest)>;

// Makes a stale index speak for the snapshots folder again: the folders that
// `removable` names are removed, then the index is written anew as
// record_snapshot_in_index does, reading only the manifests of folders it
// does not name. Nothing when it is fresh (one look at the folder's time and
// the index's end) or the folder is absent; a rewrite that fails drops the
// index and is not tried again in this process until the folder changes.
// Under the recovery lock. Answers the folders it removed.
std::vector<std::filesystem::path> repair_snapshot_index(const std::filesystem::path& state_dir,
                                                         const RemovableFolder& removable);

// The snapshot folders where an interrupted run may have left something,
// as far as the index tells: the newest it names (the last transaction,
// whose bookkeeping a kill may have cut short) and, when it is stale, every
// folder it does not name (openings after its last line). A fresh index
// costs one look at its end and no listing, however long the history.
// Names only; reads no manifest.
std::vector<std::string> folders_to_sweep(const std::filesystem::path& state_dir);

// The newest snapshot that `usable` accepts, walking the index from its end;
// an inner nothing when no indexed snapshot is usable. Nothing at all when
// the index cannot answer for sure (stale, damaged, a manifest that differs
// from its line, a tie that only the folder's listing order settles): the
// caller then reads every manifest. Reads only.
std::optional<std::optional<CommittedSnapshot>> newest_snapshot_from_index(
    const std::filesystem::path& state_dir,
    const std::function<bool(const TransactionManifest&)>& usable);

}  // namespace helmwise::tx_detail
