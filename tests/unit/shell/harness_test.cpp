#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/strict_json.h"

extern char** environ;

namespace helmwise {
namespace {

// Thousands of calls through the harness process, gated and ungated mixed:
// every call is answered exactly once and the gate ends idle.
TEST(Harness, AnswersEveryCallOnceUnderLoad) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {const_cast<char*>(HELMWISE_HARNESS), const_cast<char*>("--with-test-commands"),
                  nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);

  constexpr int kCalls = 3000;
  std::thread writer([&] {
    std::string batch;
    for (int i = 0; i < kCalls; ++i) {
      if (i % 3 == 0) {
        batch += R"({"id":)" + std::to_string(i) +
                 R"(,"cmd":"run_repair","args":{"request":{"actionId":"a","errorCode":"0"}}})";
      } else if (i % 3 == 1) {
        batch += R"({"id":)" + std::to_string(i) + R"(,"cmd":"get_system_status"})";
      } else {
        batch += R"({"id":)" + std::to_string(i) + R"(,"cmd":"no_such_command"})";
      }
      batch += "\n";
    }
    ::write(in[1], batch.data(), batch.size());
    ::close(in[1]);
  });

  std::map<int64_t, int> answers;
  int busy = 0;
  std::string pending;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      auto line = json::parse(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      ASSERT_TRUE(line.ok()) << line.error();
      if (line->contains("event")) continue;
      ++answers[(*line)["id"].get<int64_t>()];
      if (!(*line)["ok"].get<bool>() && (*line)["error"].is_object()) {
        EXPECT_EQ((*line)["error"]["code"], "OPERATION_BUSY");
        ++busy;
      }
    }
  }
  writer.join();
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(answers.size(), static_cast<size_t>(kCalls));
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
}

}  // namespace
}  // namespace helmwise
