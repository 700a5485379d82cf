#include "contracts/guidance.h"

#include <array>

#include "common/app_paths.h"
#include "contracts/guidance_table.h"

namespace helmwise {
namespace {

using guidance_table::kRows;

const std::array<std::string_view, build::kGuidedErrorCodeCount> kGuidedCodes = [] {
  std::array<std::string_view, build::kGuidedErrorCodeCount> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = build::kErrorCodeNames[i];
  return out;
}();

// ---- Words of a failure's own -----------------------------------------------

// The platform's key check, run by a gateway check, that never got an answer.
bool verify_unreachable(std::string_view, std::string_view text) {
  return text.find(kPlatformVerifyUnreachableText) != std::string_view::npos;
}

// Every command of the platform account (login, registration, the account
// with its usage and invitations, plans, top-ups) fails under a stage of
// this form, and talks to the platform alone.
bool names_the_platform(std::string_view stage, std::string_view text) {
  return stage.starts_with("platform_") || verify_unreachable(stage, text);
}

// The headline, before any detail the gateway put into its reply, says no
// key went with the request.
bool sent_no_key(std::string_view, std::string_view text) {
  const std::size_t tail = text.find(kNoKeySentTail);
  if (tail == std::string_view::npos) return false;
  const std::string_view rest = text.substr(tail + kNoKeySentTail.size());
  return text.substr(0, tail).find("：") == std::string_view::npos &&
         (rest.empty() || rest.starts_with("："));
}

bool is_address_slip(std::string_view, std::string_view text) {
  return text.starts_with(kAddressSlipLead) &&
         text.substr(kAddressSlipLead.size()).starts_with(kAddressSlipMessageLead);
}

bool on_cli_road_missing(std::string_view, std::string_view text) {
  return text.find(kCodexCliMissingText) != std::string_view::npos;
}
bool without_terminal(std::string_view, std::string_view text) {
  return text.find(kNoTerminalText) != std::string_view::npos;
}

// Empty fields keep the row's words; a message taken from the text is the
// text after `message_from`.
struct OwnWords {
  ErrorCode code;
  bool (*applies)(std::string_view stage, std::string_view text);
  std::string_view title;
  std::string_view message;
  std::string_view action;
  std::string_view message_from;
};

constexpr std::string_view kPlatformUnreachableTitle = "无法连接平台服务";
constexpr std::string_view kPlatformUnreachableMessage =
    "请检查网络或代理设置后重试；如仍失败，平台服务可能暂时不可用。";

// clang-format off
constexpr OwnWords kOwnWords[] = {
    {ErrorCode::ROUTER_CONNECTION_REFUSED, names_the_platform, kPlatformUnreachableTitle, kPlatformUnreachableMessage, "retry", {}},
    {ErrorCode::ROUTER_DNS_FAILED, names_the_platform, kPlatformUnreachableTitle, kPlatformUnreachableMessage, "retry", {}},
    {ErrorCode::ROUTER_TIMEOUT, names_the_platform, "平台服务响应超时", "平台暂时没有响应，请稍后重试。", "retry", {}},
    {ErrorCode::ROUTER_TLS_FAILED, names_the_platform, "无法安全连接平台服务", "请检查系统时间或企业 CA 设置后重试。", {}, {}},
    // A cause the transport rules do not name is still no word on the key.
    {ErrorCode::PLATFORM_TOKEN_INVALID, verify_unreachable, kPlatformUnreachableTitle, kPlatformUnreachableMessage, "retry", {}},
    {ErrorCode::ROUTER_AUTH_FAILED, sent_no_key, "需要访问密钥", "服务可以连接，但需要访问密钥，请填写后重试。", {}, {}},
    {ErrorCode::ROUTER_URL_INVALID, is_address_slip, {}, {}, {}, kAddressSlipLead},
    {ErrorCode::APP_NOT_INSTALLED, on_cli_road_missing, {}, kCodexCliInstallGuidance, {}, {}},
    {ErrorCode::UNSUPPORTED_PLATFORM, without_terminal, kNoTerminalTitle, kNoTerminalGuidance, {}, {}},
};
// clang-format on

}  // namespace

std::optional<ErrorCode> error_code_named(std::string_view name) {
  for (std::size_t i = 0; i < build::kErrorCodeNames.size(); ++i) {
    if (build::kErrorCodeNames[i] == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

const ErrorGuidance& fallback_error_guidance() {
  static constexpr ErrorGuidance row{
      "操作未完成", "Helmwise遇到未分类错误，请重试并在仍失败时导出诊断。", true, "retry"};
  return row;
}

const ErrorGuidance& error_guidance(ErrorCode code) {
  const auto at = static_cast<std::size_t>(code);
  return at < std::size(kRows) ? kRows[at].row : fallback_error_guidance();
}

const ErrorGuidance& error_guidance(std::string_view code) {
  const std::optional<ErrorCode> named = error_code_named(code);
  return named ? error_guidance(*named) : fallback_error_guidance();
}

std::span<const std::string_view> error_guidance_codes() { return kGuidedCodes; }

ErrorGuidance contract_guidance(std::string_view stage, ErrorCode code, std::string_view text) {
  ErrorGuidance words = error_guidance(code);
  for (const OwnWords& own : kOwnWords) {
    if (own.code != code || !own.applies(stage, text)) continue;
    if (!own.title.empty()) words.title = own.title;
    if (!own.message.empty()) words.message = own.message;
    if (!own.message_from.empty()) words.message = text.substr(own.message_from.size());
    if (!own.action.empty()) words.suggestedAction = own.action;
    break;
  }
  // The lock's refusal says itself which path to move away, under any code.
  if (text.starts_with(kUserLockUnusableHead)) words.message = text;
  return words;
}

std::string contract_message(ErrorCode code, const ErrorGuidance& words, std::string_view text) {
  const std::size_t at = text.find(kCodexConfigNotRegularText);
  if (code == ErrorCode::CONFIG_PARSE_FAILED && at != std::string_view::npos) {
    return "请移走 " + std::string(text.substr(at + kCodexConfigNotRegularText.size())) + " 后重试";
  }
  return std::string(words.message);
}

}  // namespace helmwise
