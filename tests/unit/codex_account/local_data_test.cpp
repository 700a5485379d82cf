/*
 * Checks the summary of a Codex home: session counts, sizes, the newest session time and the
 * recent threads. Each test lays out files in a temporary home and runs the collector on it, or
 * calls the directory scan or the index parser directly. Sizes and file times are chosen so that
 * each total can come from one set of files only. The limits on walked entries and on index bytes
 * are tested from both sides, since they keep a huge home from stalling the summary.
 */
#include "codex_account/local_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;

// Sets the modification time explicitly because the newest session is judged by it. The default,
// 1,700,000,000, is older than the 2026 stamp used below, so files written without a time cannot
// win.
void write_file(const fs::path& path, std::size_t size, std::int64_t mtime = 1'700'000'000) {
  test::write_text(path, std::string(size, 'x'));
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class LocalDataTest : public ::testing::Test {
 protected:
  fs::path codex() const { return home_.codex_home(); }
  test::TempHome home_;
};

// With nothing to collect the record keeps all its keys: zeros, an empty list and a null time,
// plus the path that was looked at.
TEST_F(LocalDataTest, NoCodexHomeGivesAnEmptySummary) {
  const CodexLocalData data = collect_codex_local_data(codex());
  EXPECT_EQ(
      to_json_value(data).dump(),
      R"({"sessionCount":0,"archivedSessionCount":0,"latestSessionAt":null,"recentThreads":[],)"
      R"("totalBytes":0,"sessionsBytes":0,"logsBytes":0,"codexHome":")" +
          codex().string() + "\"}");
}

TEST_F(LocalDataTest, CountsSessionLogsAndSizesWithoutFollowingLinks) {
  // The upper-case extension still counts as a session log, and its time is the newest, so it must
  // supply `latestSessionAt`.
  write_file(codex() / "sessions" / "2026" / "01" / "rollout-1.JSONL", 10, 1'769'846'400);
  write_file(codex() / "sessions" / "2026" / "rollout-2.jsonl", 20, 1'700'000'000);
  // This file and the next add bytes but no session: one ends in .bak, and the other is a bare dot
  // name without an extension.
  write_file(codex() / "sessions" / "notes.jsonl.bak", 3);
  write_file(codex() / "sessions" / ".jsonl", 4);
  write_file(codex() / "archived_sessions" / "old.jsonl", 5, -86'400);  // before 1970
  write_file(codex() / "history.jsonl", 100);
  // Of the database files only this one and its -shm companion count as logs. The upper-case name,
  // the one inside a subfolder and the folder called db.sqlite.d stay out of that sum.
  write_file(codex() / "state.sqlite", 1000);
  write_file(codex() / "state.sqlite-shm", 200);
  write_file(codex() / "STATE.SQLITE", 7);
  write_file(codex() / "logs" / "logs.sqlite", 9);
  fs::create_directories(codex() / "db.sqlite.d");

  // A big folder reached only through links is neither walked nor sized.
  const fs::path big = home_.root() / "big";
  write_file(big / "huge.jsonl", 5000);
  fs::create_symlink(big, codex() / "sessions" / "linked");
  fs::create_symlink(big / "huge.jsonl", codex() / "sessions" / "linked.jsonl");
  fs::create_symlink(big / "huge.jsonl", codex() / "linked.sqlite");

  const CodexLocalData data = collect_codex_local_data(codex());
  EXPECT_EQ(data.sessionCount, 2u);
  EXPECT_EQ(data.archivedSessionCount, 1u);
  EXPECT_EQ(data.latestSessionAt, "2026-01-31T08:00:00Z");
  EXPECT_EQ(data.sessionsBytes, 10u + 20 + 3 + 4 + 5);
  // 42 is the sum of the session bytes above, archived log included; the total comes to 1,358, and
  // a single followed link would add 5,000 to it.
  EXPECT_EQ(data.totalBytes, 42u + 100 + 1000 + 200 + 7 + 9);
  EXPECT_EQ(data.logsBytes, 1000u + 200);

  // Only a log from before 1970: it counts, at the epoch.
  fs::remove_all(codex() / "sessions");
  // The archived log is the only one left, so archives count for the newest time as well; its
  // -86,400 s is raised to 0.
  EXPECT_EQ(collect_codex_local_data(codex()).latestSessionAt, "1970-01-01T00:00:00Z");
}

TEST_F(LocalDataTest, EachWalkStopsAtItsEntryLimit) {
  // 150 folders of 1,000 one-byte logs: the folders are listed first, so
  // the walk of `sessions` sees all 150 of them and 99,849 logs.
  const fs::path sessions = codex() / "sessions";
  for (int d = 0; d < 150; ++d) {
    const fs::path folder = sessions / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 1000; ++f) {
      const std::string name = (folder / ("r" + std::to_string(f) + ".jsonl")).string();
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    }
  }
  CodexDirStats stats;
  scan_codex_dir(sessions, stats, true);
  // The counter ends one past the limit because the entry that crosses it is counted before the
  // walk stops.
  EXPECT_EQ(stats.entries, ENTRY_LIMIT + 1);
  EXPECT_EQ(stats.sessionFiles, 99'849u);
  EXPECT_EQ(stats.bytes, 99'849u);

  // The home walk has its own limit; `sessions` is its one top-level entry.
  const CodexLocalData data = collect_codex_local_data(codex());
  EXPECT_EQ(data.sessionCount, 99'849u);
  // One less than the session count: in this walk `sessions` itself takes up an entry, which
  // leaves room for one log fewer.
  EXPECT_EQ(data.totalBytes, 99'848u);
}

TEST(RecentThreads, ReadsTheIndexLinesLeniently) {
  // Only t1 and t3 survive. A blank id, a numeric id, an array, text after the object and a cut
  // line each drop that line alone, and the lines after it are still read.
  const std::string index =
      "{\"id\":\" t1 \",\"thread_name\":\"  First \\u3000\",\"updated_at\":\" "
      "2025-01-02T00:00:00Z\"}\r\n"
      "\n"
      "not json\n"
      "[1,2]\n"
      "{\"id\":\"  \"}\n"
      "{\"id\":7}\n"
      "{\"id\":\"t2\",\"thread_name\":5,\"updated_at\":null} trailing\n"
      "{\"id\":\"t3\",\"thread_name\":null,\"updated_at\":3}\n"
      "{\"id\":\"t4\"";  // cut short
  const auto threads = collect_recent_threads(index);
  ASSERT_EQ(threads.size(), 2u);
  // Id and name lose their surrounding blanks, the ideographic space included, while the time is
  // kept exactly as written. A name or time of the wrong type becomes empty or absent without
  // costing the thread its place.
  EXPECT_EQ(threads[0], (RecentThread{"t1", "First", " 2025-01-02T00:00:00Z"}));
  EXPECT_EQ(threads[1], (RecentThread{"t3", "", std::nullopt}));
}

class RecentThreadsTest : public LocalDataTest {};

TEST_F(RecentThreadsTest, KeepsTheThreeNewestFromTheFirstMebibyte) {
  // An empty `at` leaves the member out altogether, which makes a thread without a time.
  auto line = [](const std::string& id, const std::string& at) {
    return "{\"id\":\"" + id + "\"" + (at.empty() ? "" : ",\"updated_at\":\"" + at + "\"") + "}\n";
  };
  // Threads a and d share a time and must stay in file order; b has no time, sorts last and drops
  // out as the fourth.
  test::write_text(codex() / "session_index.jsonl",
                   line("a", "2025-01-02T00:00:00Z") + line("b", "") +
                       line("c", "2025-01-03T00:00:00Z") + line("d", "2025-01-02T00:00:00Z"));
  auto threads = collect_codex_local_data(codex()).recentThreads;
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0].id, "c");
  EXPECT_EQ(threads[1].id, "a");
  EXPECT_EQ(threads[2].id, "d");

  // A 3 MB index: a thread beyond the first 1,048,576 bytes is not seen,
  // and neither is the line the boundary cuts.
  std::string big = line("early", "2000-01-01T00:00:00Z");
  // A filler line is 11 bytes, so the loop stops with 10 to 20 bytes left before the limit. The
  // 49-byte "cut" line then has to straddle it.
  const std::string filler = line("f", "");
  while (big.size() + filler.size() <= SESSION_INDEX_LIMIT - 10) big += filler;
  big += line("cut", "2099-01-01T00:00:00Z");
  ASSERT_GT(big.size(), SESSION_INDEX_LIMIT);
  while (big.size() < 3'000'000) big += line("late", "2099-01-01T00:00:00Z");
  test::write_text(codex() / "session_index.jsonl", big);
  threads = collect_codex_local_data(codex()).recentThreads;
  ASSERT_EQ(threads.size(), 3u);
  // The oldest dated thread still beats those without a time, and a 2099 date leaking in would
  // take this place. Three results also show that repeated ids are not merged.
  EXPECT_EQ(threads[0].id, "early");
  EXPECT_EQ(threads[1].id, "f");

  // A folder in its place reads as no index.
  fs::remove(codex() / "session_index.jsonl");
  fs::create_directories(codex() / "session_index.jsonl");
  EXPECT_TRUE(collect_codex_local_data(codex()).recentThreads.empty());
}

}  // namespace
}  // namespace helmwise
