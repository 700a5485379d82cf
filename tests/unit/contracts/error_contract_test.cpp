#include "contracts/error_contract.h"
#include "common/app_paths.h"
#include "contracts/guidance.h"
#include "contracts/results.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <utility>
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

// A lock that cannot be had is refused under the stage's fallback with its
// own text as the message: the path it names may hold any rule's needle.
TEST(ErrorContract, AnUnusableLockKeepsTheStagesFallbackWhateverItsPath) {
  const std::string path = "/srv/dns timeout permission denied/share/Helmwise-run";
  const std::string text = std::string(kUserLockUnusableHead) + path + "/operations.lock" +
                           std::string(kUserLockUnusableTail);
  const std::pair<const char*, const char*> cases[] = {
      {"start_setup", "INTERNAL_TASK_FAILED"},
      {"rollback", "ROLLBACK_FAILED"},
      {"lifecycle_action", "LIFECYCLE_ACTION_FAILED"},
      {"repair_execute", "REPAIR_EXECUTION_FAILED"},
      {"appearance_apply", "APPEARANCE_APPLY_FAILED"},
  };
  for (const auto& [stage, code] : cases) {
    SCOPED_TRACE(stage);
    const ErrorContract contract = to_contract_error(stage, text);
    EXPECT_EQ(contract.code, code);
    EXPECT_EQ(contract.title, error_guidance(code).title);
    EXPECT_EQ(contract.message, text);
    EXPECT_EQ(contract.technical.detail, text);
  }
  // Only as the text's head: quoted inside another failure, the rules read it all.
  EXPECT_EQ(to_contract_error("start_setup", "failed: " + text).code, "ROUTER_DNS_FAILED");
}

// The words of the party that failed: the platform, a gateway asked without
// a key, an address slip; where the text only seems to say so, the row's.
TEST(ErrorContract, WordsNameThePartyThatFailed) {
  struct Case {
    std::string stage;
    std::string text;
    std::string code;
    std::string title;
    std::string message;
    std::string action;
  };
  const std::string unreachable = "无法连接平台服务";
  const std::string check_network =
      "请检查网络或代理设置后重试；如仍失败，平台服务可能暂时不可用。";
  const std::string refused_tail = "），请检查 Access Key";
  const std::string no_key(kNoKeySentTail);
  for (const Case& c : std::vector<Case>{
           {"platform_account", "无法连接平台服务: Connection refused", "ROUTER_CONNECTION_REFUSED",
            unreachable, check_network, "retry"},
           {"platform_usage", "无法连接平台服务: Could not resolve host: p.test",
            "ROUTER_DNS_FAILED", unreachable, check_network, "retry"},
           {"platform_login", "无法连接平台服务: Operation timed out", "ROUTER_TIMEOUT",
            "平台服务响应超时", "平台暂时没有响应，请稍后重试。", "retry"},
           {"platform_payment", "无法连接平台服务: SSL certificate problem", "ROUTER_TLS_FAILED",
            "无法安全连接平台服务", "请检查系统时间或企业 CA 设置后重试。", "open_diagnostics"},
           // The gateway's own failure at the same stage.
           {"validate_router_models", "无法连接 Router：Connection refused (无法连接平台服务)",
            "ROUTER_CONNECTION_REFUSED", "无法连接模型服务",
            "请确认服务已启动、地址和端口正确，并允许当前设备访问。", "check_router"},
           {"validate_router_models", "GET /models 鉴权失败（HTTP 401" + no_key,
            "ROUTER_AUTH_FAILED", "需要访问密钥", "服务可以连接，但需要访问密钥，请填写后重试。",
            "edit_key"},
           {"validate_router", "GET /models 鉴权失败（HTTP 403" + no_key + "：请提供 key",
            "ROUTER_AUTH_FAILED", "需要访问密钥", "服务可以连接，但需要访问密钥，请填写后重试。",
            "edit_key"},
           // A key was sent; the gateway's detail only quotes the words.
           {"validate_router_models",
            "GET /models 鉴权失败（HTTP 401" + refused_tail + "：x" + no_key, "ROUTER_AUTH_FAILED",
            "访问密钥无效", "服务可以连接，但拒绝了当前访问密钥。", "edit_key"},
           {"preflight",
            "Router URL 格式不正确：服务地址第 3 "
            "个字符是空格，地址中不能包含它，请删除或改为半角字符。",
            "ROUTER_URL_INVALID", "服务地址格式不正确",
            "服务地址第 3 个字符是空格，地址中不能包含它，请删除或改为半角字符。", "edit_gateway"},
           {"preflight", "Router URL 格式不正确", "ROUTER_URL_INVALID", "服务地址格式不正确",
            "请填写以 http:// 或 https:// 开头的完整服务地址。", "edit_gateway"},
       }) {
    SCOPED_TRACE(c.stage + ": " + c.text);
    const ErrorContract contract = to_contract_error(c.stage, c.text);
    EXPECT_EQ(contract.code, c.code);
    EXPECT_EQ(contract.title, c.title);
    EXPECT_EQ(contract.message, c.message);
    EXPECT_EQ(contract.suggestedAction, c.action);
    EXPECT_TRUE(contract.recoverable);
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
