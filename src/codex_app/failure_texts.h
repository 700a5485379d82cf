#pragma once

// The failure texts of finding, installing and starting Codex, shared by
// their producers and the tests that pin their codes (the code is found from
// the wording). A text ending in "：" is followed by the detail.

namespace helmwise {

inline constexpr char kCodexNotDetected[] = "未检测到 Codex";
inline constexpr char kCodexNotInstalledYet[] = "Codex 尚未安装";
// A package is there, but its publisher, signature or state fails the check.
inline constexpr char kCodexPackageUntrusted[] =
    "检测到 Codex 异常软件包，发布者、签名或安装状态不可信：";
// The official install command ended without a trusted Codex.
inline constexpr char kInstalledButUntrusted[] =
    "官方安装命令已结束，但 Codex 软件包未通过可信检测：";
inline constexpr char kInstalledButNotDetected[] = "官方安装命令已结束，但系统仍未检测到 Codex";

}  // namespace helmwise
