#pragma once

#include <span>
#include <string_view>

namespace helmwise {

// The user-facing words of one error code. Rows are fixed for the life of
// the process and handed out by reference.
struct ErrorGuidance {
  std::string_view title;
  std::string_view message;
  bool recoverable;
  std::string_view suggestedAction;
};

// The row of `code`, compared exactly; any other text (the empty text and
// INTERNAL_TASK_FAILED included) gets the fallback row. Allocates nothing.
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

// The message for a failure `text` classified as `code`: the code's row,
// unless the text is one of the Codex CLI road's own under that code, whose
// row would send the user to a store or a window that road does not have.
std::string_view guidance_message(std::string_view code, std::string_view text);

// The title for such a failure: the code's row, unless the text has its own.
std::string_view guidance_title(std::string_view code, std::string_view text);

}  // namespace helmwise
