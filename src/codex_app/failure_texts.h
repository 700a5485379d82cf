#pragma once

// The failure texts of finding, installing and starting Codex and of putting
// a theme into its pages, shared by their producers and the tests that pin
// their codes (the code is found from the wording). A text ending in ": " or
// "：" is followed by the detail; one that starts or ends in a space goes
// beside a name or a number, as its comment says.

namespace helmwise {

inline constexpr char kCodexNotDetected[] = "未检测到 Codex";
inline constexpr char kCodexNotInstalledYet[] = "Codex 尚未安装";
// A package is there, but its publisher, signature or state fails the check.
inline constexpr char kCodexPackageUntrusted[] =
    "检测到 Codex 异常软件包，发布者、签名或安装状态不可信：";
inline constexpr char kPackageEvidenceFailed[] = "读取 Codex 软件包证据失败: ";
// The official install command ended without a trusted Codex.
inline constexpr char kInstalledButUntrusted[] =
    "官方安装命令已结束，但 Codex 软件包未通过可信检测：";
inline constexpr char kInstalledButNotDetected[] = "官方安装命令已结束，但系统仍未检测到 Codex";
// The seconds waited for the package go between the two.
inline constexpr char kInstalledButNoPackage[] = "官方安装命令已结束，但 ";
inline constexpr char kInstalledButNoPackageTail[] = " 秒内仍未检测到可信 Codex 软件包";
// No install channel was located; a run without one fails with it.
inline constexpr char kWingetUnavailable[] = "winget 不可用";
// After the installer's name: it ended with a failure, told between this and
// "）".
inline constexpr char kInstallerNotCompleted[] = " 未成功完成（";

// What starting Codex needs from the evidence of its package.
inline constexpr char kNoPackageFamilyName[] = "缺少 Codex PackageFamilyName";
inline constexpr char kNoAppId[] = "缺少 Codex AppId";
inline constexpr char kNoExecutablePath[] = "缺少 Codex 可执行程序路径";
inline constexpr char kCodexStartFailed[] = "启动 Codex 失败: ";

// Starting Codex with its debugging port for a theme.
inline constexpr char kThemeNeedsDesktopApp[] = "主题需要 Codex 桌面应用，当前平台不支持";
inline constexpr char kNoDebugPort[] = "本机没有可用的主题调试端口";
inline constexpr char kPackageIdentityUnsafe[] = "Codex 软件包标识不符合安全要求";
inline constexpr char kNoCodexProcessId[] = "Windows 未返回 Codex 进程 ID";
// Waiting for its pages: the last reason follows kCodexPagesNotReached.
inline constexpr char kDebugPortUnavailable[] = "主题调试端口不可用：";
inline constexpr char kDebugTargetsReadFailed[] = "读取主题调试目标失败: ";
inline constexpr char kDebugPortNotOpen[] = "Codex 尚未开放主题调试端口";
inline constexpr char kDebugPortWithoutPages[] = "主题调试端口已启动，但还没有 Codex 页面";
inline constexpr char kCodexPagesNotReached[] = "45 秒内未能连接 Codex：";
// Putting the theme into the pages.
inline constexpr char kDebugPortOwnerUnverified[] = "无法验证主题调试端口所有者";
inline constexpr char kDebugTargetNotLoopback[] = "拒绝连接非回环地址的主题调试目标";
inline constexpr char kWindowsSetupPending[] =
    "请先在 Codex 中完成一次 Finish Windows setup，再返回Helmwise应用主题";
inline constexpr char kThemeNotConfirmed[] = "Codex 页面未确认主题已生效";
inline constexpr char kNoPageToTheme[] = "没有可注入的 Codex 页面";
// The page's command channel.
inline constexpr char kPageConnectFailed[] = "连接 Codex 页面失败: ";
inline constexpr char kThemeCommandSendFailed[] = "发送主题命令失败: ";
inline constexpr char kThemeCommandReadFailed[] = "读取主题命令结果失败: ";
inline constexpr char kThemeCommandParseFailed[] = "解析主题命令结果失败: ";
inline constexpr char kThemeCommandRefused[] = "Codex 拒绝主题命令: ";

}  // namespace helmwise
