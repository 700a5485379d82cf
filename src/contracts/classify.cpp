#include "contracts/classify.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "common/app_paths.h"
#include "common/utf8.h"
#include "contracts/guidance.h"
#include "contracts/guidance_table.h"

namespace helmwise {
namespace {

// ---- Rules --------------------------------------------------------------------

// A rule matches when the stage fits, every `all` needle is contained and,
// when `any` is given, at least one of its needles is contained. Needles are
// lower case; unused slots stay empty.
using Needles = std::array<std::string_view, 10>;

struct Rule {
  ErrorCode code;
  std::string_view only_stage;
  std::array<std::string_view, 3> all{};
  Needles any{};
};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// `text` ends with the word `word` (not the tail of a longer word).
bool ends_with_word(std::string_view text, std::string_view word) {
  if (!text.ends_with(word)) return false;
  if (text.size() == word.size()) return true;
  const char c = text[text.size() - word.size() - 1];
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// A status code such as "407" counts only as a number of its own, and not
// as the place of a parser's complaint ("at line 1 column 407").
bool stands_alone(std::string_view text, std::size_t at, std::size_t size) {
  if (at > 0 && is_digit(text[at - 1])) return false;
  if (at + size < text.size() && is_digit(text[at + size])) return false;
  const std::string_view before = text.substr(0, at);
  return !ends_with_word(before, "line ") && !ends_with_word(before, "column ");
}

bool contains(std::string_view text, std::string_view needle) {
  return contains_failure_needle(text, needle);
}

bool matches(const Rule& rule, std::string_view stage, std::string_view lowered) {
  if (!rule.only_stage.empty() && rule.only_stage != stage) return false;
  for (std::string_view n : rule.all) {
    if (!n.empty() && !contains(lowered, n)) return false;
  }
  if (rule.any[0].empty()) return true;
  for (std::string_view n : rule.any) {
    if (!n.empty() && contains(lowered, n)) return true;
  }
  return false;
}

std::optional<ErrorCode> first_match(std::span<const Rule> rules, std::string_view stage,
                                     std::string_view lowered) {
  for (const Rule& r : rules) {
    if (matches(r, stage, lowered)) return r.code;
  }
  return std::nullopt;
}

// clang-format off
// What a transport failure says, whoever it reached for.
constexpr Needles kRefusedNeedles{"connection refused", "actively refused", "os error 10061", "拒绝连接", "端口没有服务监听", "未检测到 windows 本机 ollama"};
constexpr Needles kDnsNeedles{"dns", "resolve host", "no such host", "name or service not known", "nodename nor servname provided", "failed to lookup address information"};
constexpr Needles kTimeoutNeedles{"timeout", "timed out", "超时"};
constexpr Needles kTlsNeedles{"certificate", "tls", "ssl", "证书"};
constexpr std::string_view kVerifyUnreachableNeedle = kPlatformVerifyUnreachableText;

constexpr Rule kAccountImportRules[] = {
    // The refresh failures of the token exchange say "登录刷新服务未返回 …".
    {ErrorCode::ACCOUNT_AUTH_EXPIRED, {}, {}, {"登录状态已过期", "缺少 access_token", "登录刷新服务未返回"}},
    {ErrorCode::ACCOUNT_NOT_LOGGED_IN, {}, {"未检测到 codex 登录"}},
    {ErrorCode::ACCOUNT_API_KEY_MODE, {}, {"api key 登录方式"}},
};

constexpr Rule kSecretDetectedRules[] = {
    {ErrorCode::DIAGNOSTIC_SECRET_DETECTED, {}, {}, {"diagnostic_secret_detected", "诊断包检测到疑似密钥"}},
};

// The repair run's refusals count only as the whole texts the run writes: a
// gateway's or the platform's reply during the action may say "not available"
// too ("The model … is not available for your account"), and that is a failed
// action, not a plan to refresh.
struct Refusal {
  ErrorCode code;
  std::string_view text;
};
constexpr Refusal kRepairRefusals[] = {
    {ErrorCode::REPAIR_NOT_AVAILABLE, kRepairNotAvailableText},
    {ErrorCode::REPAIR_PLAN_STALE, kRepairPlanStaleText},
};

constexpr Rule kLifecycleActionRules[] = {
    {ErrorCode::LIFECYCLE_ACTION_INVALID, {}, {"动作 id 无效"}},
    {ErrorCode::LIFECYCLE_CONFIRMATION_REQUIRED, {}, {"需要重新确认"}},
    {ErrorCode::LIFECYCLE_DATA_IN_USE, {}, {"请先恢复原配置"}},
    {ErrorCode::HELMWISE_UNINSTALLER_MISSING, {}, {}, {"没有可信的helmwise卸载入口", "没有可定位的helmwise应用包"}},
};

// Codex's settings file that is no regular file or far too large: fixed
// texts, tried before the general rules so that the path they name ("dns",
// "timeout") cannot steer them.
constexpr Rule kCodexConfigFileRules[] = {
    {ErrorCode::CONFIG_PARSE_FAILED, {}, {"读取 codex 配置失败: 不是普通文件（fifo、目录、设备或链接循环）: "}},
    {ErrorCode::CONFIG_PARSE_FAILED, {}, {"读取 codex 配置失败: 文件超过 32 mib"}},
};

constexpr Rule kGeneralRules[] = {
    {ErrorCode::APP_PACKAGE_UNTRUSTED, {}, {"publisher"}, {"mismatch", "untrusted", "unknown", "不匹配", "不可信"}},
    // The package check's refusal reads "…发布者、签名或安装状态不可信：…".
    {ErrorCode::APP_PACKAGE_UNTRUSTED, {}, {}, {"untrusted package", "package signature", "签名或安装状态不可信", "发布者不匹配"}},
    {ErrorCode::APP_RESTART_REQUIRED, {}, {}, {"restart required", "reboot required", "需要重启系统", "退出码 3010", "exit code: 3010", "exit code 3010"}},
    {ErrorCode::APP_INSTALL_FAILED, {}, {"official"}, {"still", "仍未检测到", "未检测到 codex"}},
    {ErrorCode::APP_INSTALL_FAILED, {}, {}, {"winget", "安装适配器"}},
    {ErrorCode::APP_INSTALL_FAILED, "install_chatgpt", {}, {"installer", "安装渠道", "官方安装命令"}},
    {ErrorCode::APP_NOT_INSTALLED, {}, {}, {"未检测到 codex", "codex 尚未安装"}},
    // Without a terminal program the Codex CLI has nowhere to run.
    {ErrorCode::UNSUPPORTED_PLATFORM, {}, {}, {"当前平台", "unsupported platform", "未找到可用的终端程序"}},
    {ErrorCode::ROUTER_URL_INVALID, {}, {"router url"}, {"格式", "必须使用", "缺少主机", "查询参数"}},
    {ErrorCode::PROXY_AUTH_REQUIRED, {}, {}, {"407", "proxy authentication", "proxy auth", "代理认证"}},
    // The platform's key check that never reached the platform says nothing
    // of the key: its transport failure is the platform's network failure.
    {ErrorCode::ROUTER_CONNECTION_REFUSED, {}, {kVerifyUnreachableNeedle}, kRefusedNeedles},
    {ErrorCode::ROUTER_DNS_FAILED, {}, {kVerifyUnreachableNeedle}, kDnsNeedles},
    {ErrorCode::ROUTER_TIMEOUT, {}, {kVerifyUnreachableNeedle}, kTimeoutNeedles},
    {ErrorCode::ROUTER_TLS_FAILED, {}, {kVerifyUnreachableNeedle}, kTlsNeedles},
    {ErrorCode::PLATFORM_TOKEN_INVALID, {}, {}, {"平台 token", "platform token", "平台校验"}},
    {ErrorCode::ROUTER_AUTH_FAILED, {}, {}, {"请输入 access key", "401", "403", "unauthorized", "forbidden"}},
    {ErrorCode::ROUTER_VM_LOOPBACK, {}, {"windows arm64", "127.0.0.1", "windows vm"}},
    {ErrorCode::ROUTER_LOCAL_SERVICE_MISSING, {}, {"未检测到本机 ollama"}},
    {ErrorCode::ROUTER_OLLAMA_HOST_UNREACHABLE, {}, {"无法连接 ollama"}, {"parallels", "宿主机", "网络接口"}},
    {ErrorCode::ROUTER_CONNECTION_REFUSED, {}, {}, kRefusedNeedles},
    {ErrorCode::ROUTER_DNS_FAILED, {}, {}, kDnsNeedles},
    {ErrorCode::ROUTER_TIMEOUT, {}, {}, kTimeoutNeedles},
    {ErrorCode::ROUTER_TLS_FAILED, {}, {}, kTlsNeedles},
    // Before the next rule: "尚未返回模型" also contains "未返回模型".
    {ErrorCode::ROUTER_MODELS_INVALID, {}, {"ollama 已启动，但尚未返回模型"}},
    {ErrorCode::ROUTER_MODEL_UNAVAILABLE, {}, {}, {"未返回模型", "模型已不在"}},
    {ErrorCode::ROUTER_RESPONSES_UNSUPPORTED, "validate_router_response"},
    {ErrorCode::ROUTER_RESPONSES_UNSUPPORTED, {}, {}, {"/responses unsupported", "/responses 不兼容", "/responses 无法完成"}},
    {ErrorCode::ROUTER_MODELS_INVALID, {}, {"/models"}, {"json", "为空", "没有返回可用模型", "返回 http", "读取"}},
    {ErrorCode::CONFIG_PERMISSION_DENIED, {}, {}, {"permission denied", "access is denied", "权限"}},
    {ErrorCode::CONFIG_PARSE_FAILED, {}, {"toml"}, {"invalid", "not valid", "不是有效", "必须是"}},
    // Codex's settings file that is not UTF-8 is refused for its content.
    {ErrorCode::CONFIG_PARSE_FAILED, {}, {"codex 配置", "valid utf-8"}},
    {ErrorCode::CONFIG_OVERRIDDEN, {}, {}, {"config overridden", "managed config", "administrator config", "配置覆盖", "管理员配置"}},
    {ErrorCode::SECRET_STORE_FAILED, {}, {}, {"安全保存 access key", "dpapi", "keychain"}},
    {ErrorCode::CONFIG_VERIFY_FAILED, {}, {}, {"复核失败", "verify"}},
};

constexpr Rule kAppearanceRules[] = {
    {ErrorCode::APP_NOT_INSTALLED, {}, {}, {"未检测到 codex", "codex 尚未安装", "请先安装官方 codex"}},
    {ErrorCode::INTERNAL_TASK_FAILED, {}, {}, {"任务失败", "task failed"}},
    {ErrorCode::APPEARANCE_STORAGE_FAILED, {}, {}, {"permission denied", "access is denied", "权限", "保存外观状态失败", "创建外观状态目录失败", "保存主题", "提交主题", "创建主题目录失败", "no space left on device", "read-only file system"}},
    {ErrorCode::APPEARANCE_PACKAGE_INVALID, {}, {}, {"校验和不一致", "大小与清单不一致", "不是有效的 zip", "不安全路径", "文件数量过多", "缺少 theme.json", "主题包超过"}},
    {ErrorCode::APPEARANCE_IMAGE_INVALID, "appearance_import"},
    {ErrorCode::APPEARANCE_IMAGE_INVALID, {}, {}, {"mime", "base64", "图片不能超过", "图片尺寸过大", "无法识别主题图片"}},
    {ErrorCode::APPEARANCE_UNSUPPORTED, {}, {}, {"当前平台不支持", "不支持的主题", "unsupported appearance"}},
    {ErrorCode::APPEARANCE_GALLERY_UNAVAILABLE, "appearance_gallery"},
    {ErrorCode::APPEARANCE_GALLERY_UNAVAILABLE, {}, {}, {"在线主题库"}},
    {ErrorCode::APPEARANCE_STATE_FAILED, "appearance_status"},
    {ErrorCode::APPEARANCE_STATE_FAILED, "appearance_presets"},
};
// clang-format on

// The general rules' answer when none matched, by stage.
struct StageFallback {
  std::string_view stage;
  ErrorCode code;
};
constexpr StageFallback kGeneralFallbacks[] = {
    {"repair_execute", ErrorCode::REPAIR_EXECUTION_FAILED},
    {"lifecycle_action", ErrorCode::LIFECYCLE_ACTION_FAILED},
    {"install_chatgpt", ErrorCode::APP_INSTALL_FAILED},
    {"repair_plan", ErrorCode::REPAIR_PLAN_FAILED},
    {"lifecycle_status", ErrorCode::LIFECYCLE_STATUS_FAILED},
};

// Every code a rule can give has its guidance row; only a task that ended
// without a result takes the fallback row, by design.
constexpr bool guided(ErrorCode code) {
  return code == ErrorCode::INTERNAL_TASK_FAILED || guidance_table::has_row(code);
}
template <typename Row, std::size_t N>
constexpr bool all_guided(const Row (&rows)[N]) {
  for (const Row& r : rows) {
    if (!guided(r.code)) return false;
  }
  return true;
}
static_assert(all_guided(kAccountImportRules) && all_guided(kSecretDetectedRules) &&
                  all_guided(kRepairRefusals) && all_guided(kLifecycleActionRules) &&
                  all_guided(kCodexConfigFileRules) && all_guided(kGeneralRules) &&
                  all_guided(kAppearanceRules) && all_guided(kGeneralFallbacks),
              "a classification rule gives a code without a guidance row");

ErrorCode general_fallback(std::string_view stage) {
  for (const StageFallback& f : kGeneralFallbacks) {
    if (f.stage == stage) return f.code;
  }
  return ErrorCode::INTERNAL_TASK_FAILED;
}

ErrorCode classify_lowered(std::string_view stage, std::string_view lowered) {
  if (lowered.starts_with("operation_busy:")) return ErrorCode::OPERATION_BUSY;
  // A lock that cannot be had names its path, which must not steer the
  // rules: the stage's fallback, as for a text no rule knows.
  if (lowered.starts_with(lower_case_text(kUserLockUnusableHead)))
    return classify_lowered(stage, "");
  std::optional<ErrorCode> code;
  if (stage == "account_import" && (code = first_match(kAccountImportRules, stage, lowered)))
    return *code;
  if ((code = first_match(kSecretDetectedRules, stage, lowered))) return *code;

  if (stage == "repair_execute") {
    for (const Refusal& r : kRepairRefusals) {
      if (lowered == r.text) return r.code;
    }
  } else if (stage == "lifecycle_action") {
    if ((code = first_match(kLifecycleActionRules, stage, lowered))) return *code;
  } else if (stage == "diagnostics_export") {
    return ErrorCode::DIAGNOSTIC_EXPORT_FAILED;
  } else if (stage == "rollback") {
    return ErrorCode::ROLLBACK_FAILED;
  } else if (stage.starts_with("appearance_")) {
    code = first_match(kAppearanceRules, stage, lowered);
    return code.value_or(ErrorCode::APPEARANCE_APPLY_FAILED);
  }

  if ((code = first_match(kCodexConfigFileRules, stage, lowered))) return *code;
  if ((code = first_match(kGeneralRules, stage, lowered))) return *code;
  return general_fallback(stage);
}

}  // namespace

bool contains_failure_needle(std::string_view lowered, std::string_view needle) {
  if (!all_digits(needle)) return lowered.find(needle) != std::string_view::npos;
  for (std::size_t at = lowered.find(needle); at != std::string_view::npos;
       at = lowered.find(needle, at + 1)) {
    if (stands_alone(lowered, at, needle.size())) return true;
  }
  return false;
}

ErrorCode classify_error_code(std::string_view stage, std::string_view text) {
  const std::string lowered = lower_case_text(text);
  return classify_lowered(stage, lowered);
}

std::string_view classify_error(std::string_view stage, std::string_view text) {
  return error_code_name(classify_error_code(stage, text));
}

}  // namespace helmwise
