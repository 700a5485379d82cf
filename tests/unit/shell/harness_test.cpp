#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/strict_json.h"
#include "contracts/results.h"
#include "support/fake_gateway.h"
#include "support/temp_home.h"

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

// Sends the lines to a fresh harness and returns every answer line by id.
std::map<int64_t, json::Value> ask_harness(const std::vector<std::string>& lines) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {const_cast<char*>(HELMWISE_HARNESS), nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  ::write(in[1], text.data(), text.size());
  ::close(in[1]);
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::map<int64_t, json::Value> answers;
  size_t start = 0, nl;
  while ((nl = all.find('\n', start)) != std::string::npos) {
    auto v = json::parse(all.substr(start, nl - start));
    start = nl + 1;
    if (v && v->contains("id")) answers[(*v)["id"].get<int64_t>()] = *v;
  }
  return answers;
}

TEST(Harness, DiscoverModelsAnswersTheRecordThePageReads) {
  test::TempHome home;
  test::FakeGateway gw;
  gw.expect_key("sk-test-key");
  gw.on_models(test::json(200, test::models_list({"m-2", "m-1"})));
  gw.on_pricing(test::text(404, "none"));
  auto answers = ask_harness({
      R"({"id":1,"cmd":"discover_models","args":{"request":{"gateway":")" + gw.origin() +
          R"(","key":"sk-test-key"}}})",
      R"({"id":2,"cmd":"discover_models","args":{"request":{"key":"x"}}})",
      R"({"id":3,"cmd":"discover_models","args":{"request":{"gateway":"ftp://x"}}})",
  });
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(to_compact_json(answers[1]),
            R"({"id":1,"ok":true,"value":{"gateway":")" + gw.base_url() +
                R"(","models":["m-1","m-2"],"modelInputModalities":{},"modelPrices":{},)"
                R"("usedSavedKey":false,"message":"连接成功，发现 2 个模型"}})");
  EXPECT_EQ(answers[2]["error"],
            "invalid args `request` for command `discover_models`: "
            "missing field `gateway`");
  EXPECT_EQ(answers[3]["error"]["code"], "ROUTER_URL_INVALID");
  EXPECT_EQ(answers[3]["error"]["stage"], "validate_router_models");
}

}  // namespace
}  // namespace helmwise
