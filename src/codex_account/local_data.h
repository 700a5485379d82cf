#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/strict_json.h"

namespace helmwise {

// One thread of Codex's thread index.
struct RecentThread {
  std::string id;  // trimmed, never empty
  std::string name;
  std::optional<std::string> updatedAt;  // exactly as stored

  bool operator==(const RecentThread&) const = default;
};

// What Codex keeps on this computer, as the account view shows it.
struct CodexLocalData {
  std::uint64_t sessionCount = 0;
  std::uint64_t archivedSessionCount = 0;
  std::optional<std::string> latestSessionAt;
  std::vector<RecentThread> recentThreads;  // at most 3
  std::uint64_t totalBytes = 0;
  std::uint64_t sessionsBytes = 0;
  std::uint64_t logsBytes = 0;
  std::string codexHome;

  bool operator==(const CodexLocalData&) const = default;
};

json::Value to_json_value(const RecentThread& thread);
json::Value to_json_value(const CodexLocalData& data);

// Running totals of one walk.
struct CodexDirStats {
  std::optional<std::uint64_t> newest;  // seconds since 1970 of the newest session log
  std::uint64_t sessionFiles = 0;
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

// A walk looks at no more entries than this; the summary is computed on
// every status request, so its cost must stay bounded.
inline constexpr std::uint64_t ENTRY_LIMIT = 99'999;
// Only this much of the thread index is read.
inline constexpr std::size_t SESSION_INDEX_LIMIT = 1'048'576;

// Walks `dir` depth first without recursion, adding to `stats`; links are
// neither followed nor sized, unlistable folders are skipped, and the walk
// stops quietly at ENTRY_LIMIT entries. With `count_sessions`, ".jsonl"
// files (any case) are counted as session logs.
void scan_codex_dir(const std::filesystem::path& dir, CodexDirStats& stats, bool count_sessions);

// One thread from one decoded line of the index, or nothing.
std::optional<RecentThread> parse_session_index_line(const json::Value& value);

// The threads of the index's lines in line order; lines that are not JSON,
// or give no thread, are skipped.
std::vector<RecentThread> collect_recent_threads(std::string_view bytes);

// The summary of the Codex home. Never fails: what cannot be read counts as
// empty.
CodexLocalData collect_codex_local_data(const std::filesystem::path& codex_home);

}  // namespace helmwise
