/*
 * Summarises what a Codex home folder holds: session counts, sizes, the newest session time and
 * the latest threads. collect_codex_local_data runs scan_codex_dir three times, each with its own
 * CodexDirStats and so its own entry budget, then lists the top folder once more for database
 * files. The thread index is read separately, passing through collect_recent_threads and
 * parse_session_index_line before it is sorted and cut. Missing or unreadable pieces leave their
 * fields at the defaults instead of failing the summary.
 */
#include "codex_account/local_data.h"

#include <algorithm>

#include "common/atomic_write.h"
#include "common/record_fields.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "os/folder_listing.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;

// Looks only at what follows the last dot: "a.JSONL" counts, "a.jsonl.bak" does not.
bool is_session_log(std::string_view name) {
  const auto dot = name.rfind('.');
  // A name that starts with its only "." (".jsonl") has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  return ascii_lower(name.substr(dot + 1)) == "jsonl";
}

bool is_link_or_folder(os::EntryKind kind) {
  return kind == os::EntryKind::directory || kind == os::EntryKind::symlink;
}

}  // namespace

namespace {
constexpr auto kRecentThreadFields = json::record(
    "RecentThread", json::field("id", &RecentThread::id), json::field("name", &RecentThread::name),
    json::field("updatedAt", &RecentThread::updatedAt));
}  // namespace

json::Value to_json_value(const RecentThread& thread) {
  return json::write(thread, kRecentThreadFields);
}

namespace {
constexpr auto kCodexLocalDataFields =
    json::record("CodexLocalData", json::field("sessionCount", &CodexLocalData::sessionCount),
                 json::field("archivedSessionCount", &CodexLocalData::archivedSessionCount),
                 json::field("latestSessionAt", &CodexLocalData::latestSessionAt),
                 json::field("recentThreads", &CodexLocalData::recentThreads),
                 json::field("totalBytes", &CodexLocalData::totalBytes),
                 json::field("sessionsBytes", &CodexLocalData::sessionsBytes),
                 json::field("logsBytes", &CodexLocalData::logsBytes),
                 json::field("codexHome", &CodexLocalData::codexHome));
}  // namespace

json::Value to_json_value(const CodexLocalData& data) {
  return json::write(data, kCodexLocalDataFields);
}

void scan_codex_dir(const fs::path& dir, CodexDirStats& stats, bool count_sessions) {
  // Pending folders on the heap: a deep tree cannot exhaust the call stack.
  std::vector<fs::path> stack{dir};
  // True for the first folder only; it is what lets the starting path itself be a link.
  bool root = true;
  bool stopped = false;
  while (!stack.empty() && !stopped) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::vector<fs::path> subfolders;
    // Only the starting folder may be a link; a folder seen as a real one
    // below it is opened so that a link put in its place is refused.
    (void)os::for_each_folder_entry(folder, root, [&](const os::FolderEntry& entry) {
      // Counted before the test, so entry 100,000 trips the limit and adds no bytes. The counter
      // lives in `stats`: walks that shared one object would also share the budget.
      if (++stats.entries > ENTRY_LIMIT) {
        // Returning false ends only the current listing; this flag also ends the outer loop, which
        // may still have folders pending.
        stopped = true;
        return false;
      }
      switch (entry.info.kind) {
        case os::EntryKind::symlink:
          return true;
        case os::EntryKind::directory:
          subfolders.push_back(folder / entry.name);
          return true;
        default:
          break;
      }
      stats.bytes += entry.info.size;
      if (count_sessions && is_session_log(entry.name)) {
        ++stats.sessionFiles;
        // A time before 1970 becomes 0. Cast directly, a negative value would wrap to a huge
        // number and win every later comparison.
        const std::uint64_t when =
            entry.info.mtime_seconds > 0 ? static_cast<std::uint64_t>(entry.info.mtime_seconds) : 0;
        // Even a time of 0 sets the field, so an unset `newest` means that no session log was
        // seen.
        stats.newest = std::max(stats.newest.value_or(0), when);
      }
      return true;
    });
    root = false;
    // Pushed in listing order, so the last-listed subfolder is walked next.
    for (fs::path& sub : subfolders) stack.push_back(std::move(sub));
  }
}

std::optional<RecentThread> parse_session_index_line(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  RecentThread thread;
  thread.id = std::string(trim_unicode(id->get_ref<const std::string&>()));
  // The id is the only required member; one made of blanks alone drops the line.
  if (thread.id.empty()) return std::nullopt;
  // A missing or wrongly typed name or time does not drop the thread: the name stays empty and the
  // time unset.
  if (auto name = value.find("thread_name"); name != value.end() && name->is_string()) {
    thread.name = std::string(trim_unicode(name->get_ref<const std::string&>()));
  }
  if (auto at = value.find("updated_at"); at != value.end() && at->is_string()) {
    thread.updatedAt = at->get<std::string>();
  }
  return thread;
}

std::vector<RecentThread> collect_recent_threads(std::string_view bytes) {
  std::vector<RecentThread> threads;
  while (true) {
    const auto end = bytes.find('\n');
    // On the last line `end` is npos, and substr then takes the whole rest, so a final line
    // without a newline is still read. After a trailing newline the rest is empty, which is not
    // JSON and is skipped. So is an object cut off by the read limit.
    const std::string_view line = bytes.substr(0, end);
    if (auto value = json::parse(line)) {
      if (auto thread = parse_session_index_line(*value)) threads.push_back(std::move(*thread));
    }
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return threads;
}

CodexLocalData collect_codex_local_data(const fs::path& codex_home) {
  CodexDirStats sessions, archived, home;
  scan_codex_dir(codex_home / "sessions", sessions, true);
  scan_codex_dir(codex_home / "archived_sessions", archived, true);
  // This walk also passes through both session folders when they are real folders, so its bytes
  // already include theirs. If one is a link, its own walk above follows it but this one does not,
  // and its files are missing from the total.
  scan_codex_dir(codex_home, home, false);

  CodexLocalData data;
  (void)os::for_each_folder_entry(codex_home, true, [&](const os::FolderEntry& entry) {
    // Only the top folder is listed. The match is anywhere in the name, so companions such as
    // "logs.sqlite-wal" count too.
    if (!is_link_or_folder(entry.info.kind) && is_valid_utf8(entry.name) &&
        entry.name.find(".sqlite") != std::string::npos) {
      data.logsBytes += entry.info.size;
    }
    return true;
  });

  std::optional<std::uint64_t> newest = sessions.newest;
  // The later of the two walks wins: sessions at 100 and archived at 200 give 200. With no session
  // log in either, the field stays unset.
  if (archived.newest) newest = std::max(newest.value_or(0), *archived.newest);
  if (newest) data.latestSessionAt = unix_seconds_to_rfc3339(static_cast<std::int64_t>(*newest));

  if (auto index = os::read_file_head(codex_home / "session_index.jsonl", SESSION_INDEX_LIMIT)) {
    data.recentThreads = collect_recent_threads(*index);
    // Newest first by the stored text (byte order sorts RFC 3339 times of
    // one form); threads without a time last; equal ones keep line order.
    std::stable_sort(data.recentThreads.begin(), data.recentThreads.end(),
                     [](const RecentThread& a, const RecentThread& b) {
                       // With exactly one time missing, the thread that has one goes first. With
                       // both missing the answer is false in either direction, which makes them
                       // equal, as the strict ordering needed by stable_sort demands.
                       if (!a.updatedAt || !b.updatedAt) return a.updatedAt && !b.updatedAt;
                       return *a.updatedAt > *b.updatedAt;
                     });
    // Cut only after sorting, so these are the newest three of all threads read, not the first
    // three lines.
    if (data.recentThreads.size() > 3) data.recentThreads.resize(3);
  }

  data.codexHome = path_to_text(codex_home);
  data.sessionCount = sessions.sessionFiles;
  data.archivedSessionCount = archived.sessionFiles;
  data.sessionsBytes = sessions.bytes + archived.bytes;
  // Taken from the home walk alone; adding sessionsBytes would count ordinary session folders
  // twice.
  data.totalBytes = home.bytes;
  return data;
}

}  // namespace helmwise
