#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/strict_json.h"
#include "contracts/results.h"
#include "support/harness_process.h"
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
    EXPECT_EQ(to_compact_json(answer).find("at-secret-9"), std::string::npos);
  }

  test::write_text(home.codex_home() / "auth.json", std::string(65537, ' '));
  test::HarnessProcess h(HELMWISE_HARNESS, {});
  h.send(R"({"id":2,"cmd":"get_codex_account_status","args":{}})");
  Value answer = h.wait_for(h.answer_to(2), 30s);
  ASSERT_FALSE(answer["ok"].get<bool>());
  EXPECT_EQ(answer["error"]["stage"], "account_status");
  EXPECT_EQ(answer["error"]["technical"]["detail"],
            "Codex 登录文件超过 64 KiB 安全上限，已拒绝解析");
}

}  // namespace
}  // namespace helmwise
