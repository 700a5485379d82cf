#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "helmwise/error_codes.h"

namespace helmwise {

// The user-facing words of one error code. Rows are fixed for the life of
// the process and handed out by reference.
struct ErrorGuidance {
  std::string_view title;
  std::string_view message;
  bool recoverable;
  std::string_view suggestedAction;
};

// The code as the page and the records write it.
constexpr std::string_view error_code_name(ErrorCode code) {
  return build::kErrorCodeNames[static_cast<std::size_t>(code)];
}

// The code of that exact name, if there is one.
std::optional<ErrorCode> error_code_named(std::string_view name);

// The row of `code`; INTERNAL_TASK_FAILED gets the fallback row.
const ErrorGuidance& error_guidance(ErrorCode code);

// The row of the code named `code`, compared exactly; any other text (the
// empty text and INTERNAL_TASK_FAILED included) gets the fallback row.
// Allocates nothing.
const ErrorGuidance& error_guidance(std::string_view code);

// The row for codes that have none of their own.
const ErrorGuidance& fallback_error_guidance();

// Every code that has a row of its own, in table order.
std::span<const std::string_view> error_guidance_codes();

// Failures of the Codex CLI road (no powershell.exe, so no package store and
// no app window) that say themselves what to do there.
inline constexpr std::string_view kCodexCliMissingText =
    "未检测到 Codex CLI，请先安装 Codex CLI 后重新检查";
inline constexpr std::string_view kNoTerminalText = "未找到可用的终端程序，无法打开 Codex";
// What the user is told then: no terminal was found, and how to start the
// CLI in one of their own.
inline constexpr std::string_view kNoTerminalTitle = "未找到终端程序";
inline constexpr std::string_view kNoTerminalGuidance = "请打开一个终端并运行：codex";
// How the user installs the CLI: the text above and the command.
inline constexpr std::string_view kCodexCliInstallGuidance =
    "未检测到 Codex CLI，请先安装 Codex CLI 后重新检查。安装命令：npm install -g @openai/codex";
// The same command puts a broken CLI right again.
inline constexpr std::string_view kCodexCliReinstallGuidance =
    "请重新安装 Codex CLI 后重新检查。重新安装命令：npm install -g @openai/codex";

// The platform's key check could not reach the platform (the cause follows).
inline constexpr std::string_view kPlatformVerifyUnreachableText = "无法连接平台校验服务";

// A gateway's refusal of a request that carried no key ends its headline
// with this in place of the advice to check the key, before any detail of
// the gateway's own.
inline constexpr std::string_view kNoKeySentTail = "），未发送 Access Key";

// A typed gateway address holding a space or a full-width character: the
// address check's text is kAddressSlipLead followed by the message the user
// gets, which begins with kAddressSlipMessageLead.
inline constexpr std::string_view kAddressSlipLead = "Router URL 格式不正确：";
inline constexpr std::string_view kAddressSlipMessageLead = "服务地址第 ";

// The words for a failure `text` of the stage or operation `stage`,
// classified as `code`: the code's row, unless the failure says more than
// the row does. A network failure of the platform names the platform, not
// the model service; a refusal of no key asks for one; an address slip names
// the character; the Codex CLI road's own texts say what to do there; a
// lock that cannot be had is its own message. The views point into the rows
// or into `text`.
ErrorGuidance contract_guidance(std::string_view stage, ErrorCode code, std::string_view text);

// Codex's settings path holds no file to read (the path follows): a restore
// cannot write there, so the message asks for it to be moved away.
inline constexpr std::string_view kCodexConfigNotRegularText =
    "读取 Codex 配置失败: 不是普通文件（FIFO、目录、设备或链接循环）: ";

// The contract's message: the words' own, or for a settings path that
// holds no file "请移走 {path} 后重试".
std::string contract_message(ErrorCode code, const ErrorGuidance& words, std::string_view text);

}  // namespace helmwise
