#include "contracts/error_contract.h"
#include "contracts/guidance.h"
#include "contracts/results.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

namespace helmwise {
namespace {

class FixedClock : public os::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point at) : at_(at) {}
  std::chrono::system_clock::time_point now() const override { return at_; }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds) const override {}

 private:
  std::chrono::system_clock::time_point at_;
};

FixedClock at_unix_seconds(long long seconds) {
  return FixedClock(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

bool is_upper_hex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

TEST(ErrorContract, TransportWordingBecomesChinese) {
  const std::string raw =
      "GET /models 请求失败: Transport(Transport { kind: Dns, message: \"no such host\" })";
  const std::string cleaned =
      "GET /models 请求失败: 连接错误( { kind: Dns, message: \"no such host\" })";
  EXPECT_EQ(clean_error_text(raw), cleaned);
  EXPECT_EQ(clean_error_text("a Transport(Transport b Transport(Transport"),
            "a 连接错误( b 连接错误(");

  const ErrorContract c = to_contract_error("validate_router", raw);
  EXPECT_EQ(c.code, "ROUTER_DNS_FAILED");
  EXPECT_EQ(c.stage, "validate_router");
  EXPECT_EQ(c.technical.detail, cleaned);
  EXPECT_EQ(c.title, "服务地址无法解析");
  EXPECT_EQ(c.suggestedAction, "edit_gateway");
}

TEST(ErrorContract, BearerTokenAppearsNowhere) {
  const std::string token = "hw7QmZ2pLx9Rt4Kv";
  const std::string raw =
      "GET /models 鉴权失败（HTTP 401）: Authorization: Bearer " + token + " rejected";

  // Marker pass before classification, pattern pass on the detail.
  const ErrorContract via_clean = to_contract_error("validate_router", raw);
  EXPECT_EQ(via_clean.code, "ROUTER_AUTH_FAILED");
  EXPECT_EQ(to_compact_json(to_json_value(via_clean)).find(token), std::string::npos)
      << to_compact_json(to_json_value(via_clean));
  EXPECT_NE(via_clean.technical.detail.find("Bearer [redacted]"), std::string::npos);

  // Without the marker pass the detail is still redacted by pattern.
  const ErrorContract direct = build_contract_error("validate_router", raw);
  EXPECT_EQ(to_compact_json(to_json_value(direct)).find(token), std::string::npos)
      << to_compact_json(to_json_value(direct));
}

TEST(ErrorContract, EmptyAndUnclassifiedTextsGetTheFallbacks) {
  struct Case {
    std::string stage;
    std::string text;
    std::string code;
  };
  for (const Case& c :
       std::vector<Case>{{"setup", "", "INTERNAL_TASK_FAILED"},
                         {"setup", "出现了没人预料到的情况", "INTERNAL_TASK_FAILED"},
                         {"repair_plan", "", "REPAIR_PLAN_FAILED"},
                         {"appearance_status", "", "APPEARANCE_STATE_FAILED"}}) {
    const ErrorContract contract = to_contract_error(c.stage, c.text);
    EXPECT_EQ(contract.code, c.code) << c.stage;
    EXPECT_EQ(contract.stage, c.stage);
    EXPECT_EQ(contract.technical.detail, c.text);
    EXPECT_TRUE(is_valid_support_id(contract.supportId)) << contract.supportId;
  }

  // INTERNAL_TASK_FAILED has no row of its own: the contract is still whole.
  const ErrorContract fallback = build_contract_error("setup", "");
  EXPECT_EQ(fallback.schemaVersion, 1);
  EXPECT_EQ(fallback.title, "操作未完成");
  EXPECT_EQ(fallback.message, "Helmwise遇到未分类错误，请重试并在仍失败时导出诊断。");
  EXPECT_TRUE(fallback.recoverable);
  EXPECT_EQ(fallback.suggestedAction, "retry");

  const ErrorContract rollback = build_contract_error("rollback", "恢复失败");
  EXPECT_EQ(rollback.code, "ROLLBACK_FAILED");
  EXPECT_FALSE(rollback.recoverable);
  EXPECT_EQ(rollback.suggestedAction, "contact_support");
}

// The Codex CLI road's own texts say what to do there; the rows of their
// codes would send the user to a store or a window that road lacks. Other
// texts of the same codes, and these texts under other codes, keep the rows.
TEST(ErrorContract, TheCodexCliRoadsOwnTextsAreTheMessage) {
  struct Case {
    std::string stage;
    std::string text;
    std::string code;
    std::string title;
    std::string message;
  };
  const std::string not_installed = "尚未安装 Codex";
  const std::string unsupported = "当前平台暂不支持此操作";
  const std::string cli_missing(kCodexCliMissingText);
  const std::string no_terminal(kNoTerminalText);
  for (const Case& c : std::vector<Case>{
           {"install_chatgpt", cli_missing, "APP_NOT_INSTALLED", not_installed,
            "未检测到 Codex CLI，请先安装 Codex CLI 后重新检查。安装命令：npm install -g "
            "@openai/codex"},
           {"preflight", cli_missing, "APP_NOT_INSTALLED", not_installed,
            std::string(kCodexCliInstallGuidance)},
           {"launch_chatgpt", no_terminal, "UNSUPPORTED_PLATFORM", "未找到终端程序",
            "请打开一个终端并运行：codex"},
           {"restart_chatgpt", "重启失败: " + no_terminal, "UNSUPPORTED_PLATFORM", "未找到终端程序",
            "请打开一个终端并运行：codex"},
           {"preflight", "未检测到 Codex，且未允许安装官方应用", "APP_NOT_INSTALLED", not_installed,
            "请先通过Helmwise或 OpenAI 官方渠道安装 Codex。"},
           {"lifecycle_action", "打开系统应用管理失败: 当前平台不支持", "UNSUPPORTED_PLATFORM",
            unsupported, "请查看对应平台的官方安装说明。"},
           {"appearance_apply", no_terminal, "APPEARANCE_APPLY_FAILED", "主题未能应用",
            "Codex 未完成主题启动或页面注入，请恢复官方外观后重试。"},
       }) {
    SCOPED_TRACE(c.stage + ": " + c.text);
    const ErrorContract contract = to_contract_error(c.stage, c.text);
    EXPECT_EQ(contract.code, c.code);
    EXPECT_EQ(contract.title, c.title);
    EXPECT_EQ(contract.message, c.message);
    EXPECT_EQ(contract.technical.detail, c.text);
  }
}

TEST(SupportId, FormAndSeconds) {
  const FixedClock clock = at_unix_seconds(1700000000);
  const std::string a = new_support_id(clock);
  const std::string b = new_support_id(clock);
  const std::string prefix = "CA-1700000000-";
  ASSERT_EQ(a.size(), prefix.size() + 8) << a;
  EXPECT_EQ(a.substr(0, prefix.size()), prefix);
  EXPECT_EQ(b.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(is_upper_hex(a.substr(prefix.size()))) << a;
  EXPECT_NE(a, b);  // 32 random bits each
  EXPECT_TRUE(is_valid_support_id(a));

  const std::string before_epoch = new_support_id(at_unix_seconds(-5));
  EXPECT_EQ(before_epoch.substr(0, 5), "CA-0-") << before_epoch;
  EXPECT_TRUE(is_valid_support_id(before_epoch));

  // The system clock's ids are quoted by users today.
  EXPECT_TRUE(is_valid_support_id(new_support_id()));
}

TEST(SupportId, PatternAcceptsAndRefuses) {
  const std::string made = new_support_id(at_unix_seconds(1700000000));
  std::string lower = made;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {made, true},
      {lower, false},
      {"CA-" + std::string(7, 'A'), false},
      {"CA-" + std::string(8, 'A'), true},
      {"CA-" + std::string(48, '9'), true},
      {"CA-" + std::string(49, '9'), false},
      {"CA-" + std::string(8, '-'), true},
      {"CA-ABCD_123", false},
      {"CA-ABCDEFGH\n", false},
      {" CA-ABCDEFGH", false},
      {"XCA-ABCDEFGH", false},
      {"ca-ABCDEFGH", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_support_id(c.text), c.valid) << "\"" << c.text << "\"";
    EXPECT_EQ(re2::RE2::FullMatch(c.text, support_id_regex()), c.valid) << "\"" << c.text << "\"";
  }
}

TEST(ErrorContract, JsonTextInKeyOrder) {
  ErrorContract c = build_contract_error("configure_codex",
                                         "写入 config.toml 失败: Permission denied (os error 13)");
  c.supportId = "CA-1700000000-0A1B2C3D";
  EXPECT_EQ(
      to_compact_json(to_json_value(c)),
      R"j({"schemaVersion":1,"code":"CONFIG_PERMISSION_DENIED","stage":"configure_codex",)j"
      R"j("title":"无法写入 Codex 设置","message":"当前用户没有所需文件权限，请修复权限后重试。",)j"
      R"j("recoverable":true,"suggestedAction":"repair_permissions",)j"
      R"j("supportId":"CA-1700000000-0A1B2C3D",)j"
      R"j("technical":{"detail":"写入 config.toml 失败: Permission denied (os error 13)"}})j");
}

TEST(ErrorContract, InvalidUtf8IsWrittenAsReplacement) {
  const ErrorContract c = to_contract_error("stage\xC3", "读取失败: \xFF\xFE path");
  std::string text;
  ASSERT_NO_THROW(text = to_compact_json(to_json_value(c)));
  EXPECT_NE(text.find("\"stage\":\"stage\xEF\xBF\xBD\""), std::string::npos) << text;
  EXPECT_NE(text.find("读取失败: \xEF\xBF\xBD\xEF\xBF\xBD path"), std::string::npos) << text;
}

}  // namespace
}  // namespace helmwise
