/*
 * Runs the account commands in a separate harness process and talks to it in JSON lines. The login
 * is whatever auth.json in the temporary home holds, and a loopback server plays the usage and
 * token endpoints, reached through environment variables set before the process starts. The second
 * test depends on its order of steps: the import has to be stuck in its usage request while the
 * connectivity check is refused, and is then let go. Made-up credentials containing "secret" make
 * a leak into an answer easy to find.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codex_account/failure_texts.h"
#include "common/strict_json.h"
#include "contracts/results.h"
#include "ipc/failure_texts.h"
#include "support/harness_process.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
using namespace std::chrono_literals;
using json::Value;

TEST(CodexAccountCommands, StatusAnswersTheRecordAndRejectsADamagedLogin) {
  test::TempHome home;
  test::write_text(home.codex_home() / "auth.json",
                   R"({"tokens":{"access_token":"at-secret-9"},"auth_mode":"chatgpt"})");
  {
    test::HarnessProcess h(HELMWISE_HARNESS, {});
    h.send(R"({"id":1,"cmd":"get_codex_account_status","args":{}})");
    Value answer = h.wait_for(h.answer_to(1), 30s);
    ASSERT_TRUE(answer["ok"].get<bool>()) << to_compact_json(answer);
    EXPECT_EQ(answer["value"]["loginState"], "chatgpt");
    EXPECT_EQ(answer["value"]["message"], "已登录 Codex 账号，可导入到本地");
    // The search covers the whole answer line, so a token copied into any field would be found.
    EXPECT_EQ(to_compact_json(answer).find("at-secret-9"), std::string::npos);
  }

  // 65537 bytes is one more than 64 KiB. Blanks are not valid JSON either, so the expected detail
  // shows that the size is reported, not a parse failure.
  test::write_text(home.codex_home() / "auth.json", std::string(65537, ' '));
  test::HarnessProcess h(HELMWISE_HARNESS, {});
  h.send(R"({"id":2,"cmd":"get_codex_account_status","args":{}})");
  Value answer = h.wait_for(h.answer_to(2), 30s);
  ASSERT_FALSE(answer["ok"].get<bool>());
  EXPECT_EQ(answer["error"]["stage"], "account_status");
  EXPECT_EQ(answer["error"]["technical"]["detail"], kAuthTooLarge);
}

TEST(CodexAccountCommands, ImportAndConnectivityShareTheGate) {
  test::TempHome home;
  // Read by the server's handler while the test thread sets it, hence atomic. It is declared
  // before the server so that it is still there when the server is torn down.
  std::atomic<bool> release{false};
  // The usage service holds the import until the test lets it go.
  test::LoopbackServer server;
  server.on("GET", "/api/wham/usage",
            test::Reply()
                .call([&] {
                  // The wait is bounded at 200 × 50 ms = 10 s, so a test that stops early at an
                  // assertion does not leave the handler looping for good.
                  for (int i = 0; i < 200 && !release; ++i) {
                    std::this_thread::sleep_for(50ms);
                  }
                })
                .append(test::json(500, "{}")));
  server.on("POST", "/oauth/token", test::json(400, "{}"));
  home.set_env("HELMWISE_ACCOUNT_API_BASE", server.url() + "/api");
  home.set_env("CODEX_REFRESH_TOKEN_URL_OVERRIDE", server.url() + "/oauth/token");
  test::write_text(home.codex_home() / "auth.json",
                   R"({"tokens":{"access_token":"at-secret-9","refresh_token":"rt-secret-9"}})");

  test::HarnessProcess h(HELMWISE_HARNESS, {});
  h.send(R"({"id":1,"cmd":"import_codex_account","args":{}})");
  // The first request reaching the server proves that the import is under way and holds the gate.
  // Sending the second call earlier would leave it open which of the two wins.
  ASSERT_TRUE(server.wait_for_requests(1, 20s));
  h.send(R"({"id":2,"cmd":"check_codex_connectivity","args":{}})");
  Value busy = h.wait_for(h.answer_to(2), 30s);
  ASSERT_FALSE(busy["ok"].get<bool>());
  EXPECT_EQ(busy["error"]["stage"], "account_connectivity");
  EXPECT_EQ(busy["error"]["technical"]["detail"], kOperationBusy + std::string("account_import"));
  release = true;

  Value imported = h.wait_for(h.answer_to(1), 30s);
  ASSERT_TRUE(imported["ok"].get<bool>()) << to_compact_json(imported);
  // A usage reply of 500 does not undo the import: the call still succeeds and its message carries
  // the status.
  EXPECT_EQ(imported["value"]["message"],
            "账号信息已导入，但用量获取失败：" + (kUsageHttpStatus + std::string("500")));

  // Sent after the import has answered, so the gate can be taken. The token endpoint replies 400,
  // and that still counts as reachable: the overall verdict is "ok".
  h.send(R"({"id":3,"cmd":"check_codex_connectivity","args":{}})");
  Value report = h.wait_for(h.answer_to(3), 30s);
  ASSERT_TRUE(report["ok"].get<bool>()) << to_compact_json(report);
  EXPECT_EQ(report["value"]["overall"], "ok");
  EXPECT_EQ(report["value"]["authEndpoint"]["httpCode"], 400);

  // An API-key login is refused under the import's own stage.
  test::write_text(home.codex_home() / "auth.json", R"({"OPENAI_API_KEY":"sk-secret-1234"})");
  h.send(R"({"id":4,"cmd":"import_codex_account","args":{}})");
  Value refused = h.wait_for(h.answer_to(4), 30s);
  ASSERT_FALSE(refused["ok"].get<bool>());
  EXPECT_EQ(refused["error"]["stage"], "account_import");
  EXPECT_THAT(to_compact_json(refused), testing::Not(testing::HasSubstr("secret")));
}

}  // namespace
}  // namespace helmwise
