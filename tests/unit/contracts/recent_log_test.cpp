#include "contracts/recent_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace helmwise {
namespace {

// A line of exactly `size` bytes that names its index.
std::string numbered_line(int index, size_t size) {
  char head[16];
  std::snprintf(head, sizeof head, "line %02d ", index);
  std::string line = head;
  line.resize(size, 'x');
  return line;
}

TEST(RecentLog, StoresLinesRedactedAndCutOnACharacterBoundary) {
  const std::string marker(kRecentLogTruncatedMarker);
  const std::string a8190(8190, 'a'), a8191(8191, 'a'), a8192(8192, 'a');
  struct Case {
    std::string input;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {a8192, a8192},
      {a8192 + "b", a8192 + marker},
      // The 8193rd byte is the last, then the middle byte of a three-byte character.
      {a8190 + "中文", a8190 + marker},
      {a8191 + "中", a8191 + marker},
      {"auth: Bearer abc", "auth: Bearer [redacted]"},
      {"", ""},
  };
  for (const Case& c : cases) {
    RecentLogBuffer buffer;
    buffer.append(c.input);
    EXPECT_EQ(buffer.snapshot(), std::vector<std::string>{c.stored}) << c.input.substr(0, 40);
    EXPECT_EQ(buffer.total_bytes(), c.stored.size() + 1);
  }
}

TEST(RecentLog, EvictsOldestLinesFirstWithinTheBudget) {
  RecentLogBuffer buffer;
  for (int i = 0; i < 32; ++i) buffer.append(numbered_line(i, 8191));
  EXPECT_EQ(buffer.total_bytes(), kRecentLogTotalLimit);
  EXPECT_EQ(buffer.snapshot().size(), 32u);

  buffer.append(numbered_line(32, 8191));
  std::vector<std::string> lines = buffer.snapshot();
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines.front(), numbered_line(1, 8191));

  for (int i = 33; i < 40; ++i) buffer.append(numbered_line(i, 8191));
  lines = buffer.snapshot();
  ASSERT_EQ(lines.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(lines[i], numbered_line(i + 8, 8191));
  EXPECT_EQ(buffer.total_bytes(), kRecentLogTotalLimit);

  // A short line needs room for only one more eviction.
  buffer.append("");
  EXPECT_EQ(buffer.snapshot().front(), numbered_line(9, 8191));
  EXPECT_EQ(buffer.total_bytes(), kRecentLogTotalLimit - 8192 + 1);
}

TEST(RecentLog, SnapshotRedactsEachLineAgainWithoutChangingTheBuffer) {
  RecentLogBuffer buffer;
  // One pass leaves "/home/$HOME", which a second pass reduces further.
  buffer.append("/home//home/x");
  EXPECT_EQ(buffer.total_bytes(), std::string("/home/$HOME").size() + 1);
  EXPECT_EQ(buffer.snapshot(), std::vector<std::string>{"$HOME"});
  EXPECT_EQ(buffer.total_bytes(), std::string("/home/$HOME").size() + 1);
}

TEST(RecentLog, ConcurrentAppendsAreEachStoredWhole) {
  RecentLogBuffer buffer;
  constexpr int kThreads = 2, kLines = 100;
  const auto line_of = [](int thread, int seq) {
    std::string line = "t" + std::to_string(thread) + " " + std::to_string(seq) + " ";
    line.resize(1000, static_cast<char>('p' + thread));
    return line;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int s = 0; s < kLines; ++s) buffer.append(line_of(t, s));
    });
  }
  for (auto& th : threads) th.join();

  const std::vector<std::string> lines = buffer.snapshot();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  int next[kThreads] = {};
  for (const std::string& line : lines) {
    const int t = line[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 20);
    ASSERT_EQ(line, line_of(t, next[t]));
    ++next[t];
  }
  EXPECT_EQ(buffer.total_bytes(), static_cast<size_t>(kThreads * kLines * 1001));
}

TEST(RecentLog, ProcessBufferKeepsRedactedLines) {
  reset_recent_log_for_tests();
  append_recent_log("GET /v1?key=abc");
  append_recent_log("second");
  EXPECT_EQ(recent_log_snapshot(), (std::vector<std::string>{"GET /v1?key=[redacted]", "second"}));
  reset_recent_log_for_tests();
  EXPECT_TRUE(recent_log_snapshot().empty());
}

}  // namespace
}  // namespace helmwise
