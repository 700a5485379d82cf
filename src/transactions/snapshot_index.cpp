#include "transactions/snapshot_index.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "common/atomic_write.h"
#include "os/folder_listing.h"
#include "os/fs.h"
#include "transactions/file_steps.h"
#include "transactions/records.h"

namespace helmwise::tx_detail {
namespace {
// A few dozen lines: the newest usable snapshot is nearly always among them.
constexpr std::size_t kFirstRead = 4096;
// Far beyond any history of real use; a larger index is read in full.
constexpr std::size_t kMostRead = 64u << 20;

struct Line {
  std::string_view order;
  std::string_view at;
  std::string_view name;
  std::string_view stamp;
};

struct OwnedLine {
  std::string order;
  std::string at;
  std::string name;
};

bool indexable(std::string_view field) {
  return field.find_first_of("\t\n") == std::string_view::npos;
}

// A line names one folder inside the snapshots folder and nothing else.
bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return indexable(name) &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<Line> parse_line(std::string_view text) {
  std::string_view fields[4];
  for (int i = 0; i < 3; ++i) {
    std::size_t tab = text.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    fields[i] = text.substr(0, tab);
    text.remove_prefix(tab + 1);
  }
  fields[3] = text;
  Line line{fields[0], fields[1], fields[2], fields[3]};
  if (!plain_name(line.name) || !indexable(line.stamp) || line.stamp.empty()) return std::nullopt;
  if (line.stamp.find_first_not_of("-0123456789") != std::string_view::npos) return std::nullopt;
  return line;
}

std::string line_text(std::string_view order, std::string_view at, std::string_view name,
                      std::string_view stamp) {
  std::string out;
  out.append(order).append("\t").append(at).append("\t").append(name).append("\t");
  out.append(stamp).append("\n");
  return out;
}

// The folder's modification time in nanoseconds, as text: stamps are only
// compared for equality.
std::optional<std::string> folder_stamp(const std::filesystem::path& folder) {
  std::error_code ec;
  auto time = std::filesystem::last_write_time(folder, ec);
  if (ec) return std::nullopt;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  return std::to_string(ns.count());
}

// The last complete line of what was read; nothing when the bytes do not
// end with one (a write cut short) or it began before them.
std::optional<Line> last_line(const os::FileTail& tail) {
  std::string_view text = tail.bytes;
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  std::size_t nl = text.rfind('\n');
  if (nl == std::string_view::npos && !tail.whole) return std::nullopt;
  return parse_line(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

// The keys of folders whose lines need no manifest read.
using KnownKeys = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;

// The folders that the complete lines of the index name, with their keys;
// empty when the index cannot be read. The index is the program's own, so
// what its lines say of folders that still exist is taken as the appends
// take it: the walk checks each line it uses against its manifest.
KnownKeys read_known_keys(const std::filesystem::path& index) {
  KnownKeys known;
  auto tail = os::read_file_tail(index, kMostRead);
  if (!tail || !tail->whole) return known;
  std::string_view text = tail->bytes;
  for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos;
       text.remove_prefix(nl + 1)) {
    auto line = parse_line(text.substr(0, nl));
    if (!line || !indexable(line->order) || !indexable(line->at)) continue;
    known.insert_or_assign(std::string(line->name),
                           std::pair{std::string(line->order), std::string(line->at)});
  }
  return known;
}

// Every snapshot folder whose manifest reads, oldest first; among equal keys
// in listing order. A folder that `known` names keeps its key unread.
// Nothing when the listing fails or a folder's name or key cannot be
// written as a line.
std::optional<std::vector<OwnedLine>> scan_snapshots(const std::filesystem::path& folder,
                                                     const KnownKeys& known = {}) {
  auto listing = os::list_whole_folder(folder, true);
  if (!listing) return std::nullopt;
  std::vector<OwnedLine> lines;
  for (const os::FolderEntry& entry : *listing) {
    std::string name = entry.name;
    if (auto k = known.find(name); k != known.end()) {
      lines.push_back(OwnedLine{k->second.first, k->second.second, std::move(name)});
      continue;
    }
    std::filesystem::path manifest_path = folder / entry.name / kManifestFile;
    auto kind = probe_path(manifest_path);
    if (!kind || *kind != PathKind::RegularFile) continue;
    auto manifest = load_transaction_manifest(manifest_path);
    if (!manifest) continue;
    OwnedLine line{std::move(manifest->createdOrder), std::move(manifest->createdAt),
                   std::move(name)};
    if (!plain_name(line.name) || !indexable(line.order) || !indexable(line.at)) {
      return std::nullopt;
    }
    lines.push_back(std::move(line));
  }
  std::stable_sort(lines.begin(), lines.end(), [](const OwnedLine& a, const OwnedLine& b) {
    return snapshot_key_less(a.order, a.at, b.order, b.at);
  });
  return lines;
}

// A stale index must not outlive a failed update.
void drop_index(const std::filesystem::path& index) { (void)remove_file(index); }

// The whole index anew, every line with `stamp`; false when it was dropped.
bool rewrite_index(const std::filesystem::path& state_dir, const std::string& stamp,
                   const KnownKeys& known) {
  const std::filesystem::path index = state_dir / kSnapshotOrderFile;
  auto lines = scan_snapshots(state_dir / kSnapshotsFolder, known);
  std::string text;
  if (lines) {
    for (const OwnedLine& line : *lines) text += line_text(line.order, line.at, line.name, stamp);
  }
  if (!lines || !write_file_atomically(index, text)) {
    drop_index(index);
    return false;
  }
  return true;
}

// Whether the index speaks for the folder whose time is `stamp`.
bool index_fresh(const std::filesystem::path& index, const std::string& stamp,
                 SnapshotIndexMark* mark = nullptr) {
  auto tail = os::read_file_tail(index, kFirstRead);
  if (!tail) return false;
  auto line = last_line(*tail);
  if (!line || line->stamp != stamp) return false;
  if (mark) {
    mark->fresh = true;
    mark->lastOrder = std::string(line->order);
    mark->lastAt = std::string(line->at);
  }
  return true;
}

enum class Outcome { Answer, Unsure, NeedMore };
struct Walk {
  Outcome outcome = Outcome::Unsure;
  std::optional<CommittedSnapshot> answer;
};

// Walks the lines read, newest first, reading each one's manifest until one
// is usable.
Walk walk_index(const std::filesystem::path& folder, const os::FileTail& tail,
                std::string_view stamp,
                const std::function<bool(const TransactionManifest&)>& usable) {
  std::string_view text = tail.bytes;
  if (text.empty() || text.back() != '\n') return {};
  // The first line read may have begun before the bytes read.
  if (!tail.whole) text.remove_prefix(text.find('\n') + 1);
  if (text.empty()) return {Outcome::NeedMore, std::nullopt};

  std::optional<Line> newer;
  std::optional<CommittedSnapshot> chosen;
  std::size_t end = text.size() - 1;  // the '\n' that ends the line at hand
  for (;;) {
    std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    auto line = parse_line(text.substr(start, end - start));
    if (!line) return {};
    if (!newer && line->stamp != stamp) return {};
    if (newer && snapshot_key_less(newer->order, newer->at, line->order, line->at)) return {};
    if (chosen) {
      // A full tie goes to the folder listed last, which the index does not know.
      if (line->order == chosen->manifest.createdOrder && line->at == chosen->manifest.createdAt) {
        return {};
      }
      return {Outcome::Answer, std::move(chosen)};
    }

    std::filesystem::path manifest_path = folder / std::string(line->name) / kManifestFile;
    auto kind = probe_path(manifest_path);
    if (kind && *kind == PathKind::RegularFile) {
      auto manifest = load_transaction_manifest(manifest_path);
      if (manifest) {
        if (manifest->createdOrder != line->order || manifest->createdAt != line->at) return {};
        if (usable(*manifest)) {
          chosen = CommittedSnapshot{std::move(manifest_path), std::move(*manifest)};
        }
      }
    }
    newer = line;
    if (start == 0) break;
    end = start - 1;
  }
  if (!tail.whole) return {Outcome::NeedMore, std::nullopt};
  return {Outcome::Answer, std::move(chosen)};
}
}  // namespace

bool snapshot_key_less(std::string_view order_a, std::string_view at_a, std::string_view order_b,
                       std::string_view at_b) {
  if (order_a.size() != order_b.size()) return order_a.size() < order_b.size();
  if (int c = order_a.compare(order_b); c != 0) return c < 0;
  return at_a < at_b;
}

SnapshotIndexMark mark_snapshot_index(const std::filesystem::path& state_dir) {
  SnapshotIndexMark mark;
  auto stamp = folder_stamp(state_dir / kSnapshotsFolder);
  if (stamp) (void)index_fresh(state_dir / kSnapshotOrderFile, *stamp, &mark);
  return mark;
}

void record_snapshot_in_index(const std::filesystem::path& state_dir, const SnapshotIndexMark& mark,
                              std::string_view name, std::string_view order, std::string_view at) {
  const std::filesystem::path index = state_dir / kSnapshotOrderFile;
  const std::filesystem::path folder = state_dir / kSnapshotsFolder;
  // Taken before anything is read: a change after it makes the index stale.
  auto stamp = folder_stamp(folder);
  if (!stamp) return drop_index(index);

  if (mark.fresh && plain_name(name) && indexable(order) && indexable(at) &&
      !snapshot_key_less(order, at, mark.lastOrder, mark.lastAt)) {
    // A line cut short by a crash leaves the index without a last line:
    // stale, never wrong.
    if (!os::append_to_file(index, line_text(order, at, name, *stamp))) drop_index(index);
    return;
  }

  // Stale, absent, or the clock went back: the whole index anew, the new
  // snapshot's manifest included.
  (void)rewrite_index(state_dir, *stamp, read_known_keys(index));
}

std::vector<std::filesystem::path> repair_snapshot_index(const std::filesystem::path& state_dir,
                                                         const RemovableFolder& removable) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  const fs::path index = state_dir / kSnapshotOrderFile;
  const fs::path folder = state_dir / kSnapshotsFolder;
  auto stamp = folder_stamp(folder);
  if (!stamp || index_fresh(index, *stamp)) return removed;
  // A folder the index cannot speak for (it cannot be written, or no
  // snapshot is left to make a last line) is not gone through at every
  // status read while it stays as it is.
  static std::string given_up_at;
  if (folder.native() + "\n" + *stamp == given_up_at) return removed;

  KnownKeys known = read_known_keys(index);
  (void)os::for_each_folder_entry(folder, true, [&](const os::FolderEntry& entry) {
    const std::string& name = entry.name;
    if (known.count(name) || entry.info.kind != os::EntryKind::directory) return true;
    const fs::path manifest_path = folder / name / kManifestFile;
    auto kind = probe_path(manifest_path);
    if (!kind) return true;
    std::optional<TransactionManifest> manifest;
    if (*kind == PathKind::RegularFile) {
      if (auto read = load_transaction_manifest(manifest_path)) manifest = std::move(*read);
    }
    if (removable(name, *kind == PathKind::Missing, manifest ? &*manifest : nullptr)) {
      if (os::remove_tree(folder / name)) removed.push_back(folder / name);
    } else if (manifest && indexable(manifest->createdOrder) && indexable(manifest->createdAt)) {
      // Read once: the rewrite below takes the key from here.
      known.insert_or_assign(
          name, std::pair{std::move(manifest->createdOrder), std::move(manifest->createdAt)});
    }
    return true;
  });

  // Taken after the removals, before the listing the lines come from.
  stamp = folder_stamp(folder);
  if (!stamp) return removed;
  const bool fresh = rewrite_index(state_dir, *stamp, known) && index_fresh(index, *stamp);
  given_up_at = fresh ? std::string() : folder.native() + "\n" + *stamp;
  return removed;
}

std::vector<std::string> folders_to_sweep(const std::filesystem::path& state_dir) {
  std::vector<std::string> names;
  const std::filesystem::path index = state_dir / kSnapshotOrderFile;
  const std::filesystem::path folder = state_dir / kSnapshotsFolder;
  auto stamp = folder_stamp(folder);
  if (!stamp) return names;
  auto tail = os::read_file_tail(index, kFirstRead);
  std::optional<Line> newest = tail ? last_line(*tail) : std::nullopt;
  if (newest) names.emplace_back(newest->name);
  if (newest && newest->stamp == *stamp) return names;

  const KnownKeys known = read_known_keys(index);
  (void)os::for_each_folder_entry(folder, true, [&](const os::FolderEntry& entry) {
    if (!known.count(entry.name) && (!newest || entry.name != newest->name)) {
      names.push_back(entry.name);
    }
    return true;
  });
  return names;
}

std::optional<std::optional<CommittedSnapshot>> newest_snapshot_from_index(
    const std::filesystem::path& state_dir,
    const std::function<bool(const TransactionManifest&)>& usable) {
  const std::filesystem::path folder = state_dir / kSnapshotsFolder;
  auto stamp = folder_stamp(folder);
  if (!stamp) return std::nullopt;
  // Each try reads its bytes from one open handle, so that an index
  // replaced meanwhile is never read half old, half new.
  for (std::size_t want = kFirstRead; want <= kMostRead; want *= 8) {
    auto tail = os::read_file_tail(state_dir / kSnapshotOrderFile, want);
    if (!tail) return std::nullopt;
    Walk walk = walk_index(folder, *tail, *stamp, usable);
    if (walk.outcome == Outcome::Answer) return std::move(walk.answer);
    if (walk.outcome == Outcome::Unsure || tail->whole) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace helmwise::tx_detail
