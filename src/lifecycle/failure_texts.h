#pragma once

// The refusals and failures of the app-and-data actions, shared by the
// checks and the tests that pin their codes (the code is found from the
// wording). A text ending in ": " is followed by the detail.

namespace helmwise {

inline constexpr char kLifecycleActionIdInvalid[] = "生命周期动作 ID 无效";
inline constexpr char kLifecycleReconfirm[] = "该生命周期操作需要重新确认";
inline constexpr char kNoUninstaller[] = "当前安装环境没有可信的Helmwise卸载入口";
inline constexpr char kDataStillInUse[] =
    "Helmwise管理的 Codex 配置仍在使用本地数据，请先恢复原配置";
inline constexpr char kAppManagementUnsupported[] = "打开系统应用管理失败: 当前平台不支持";

// Running an action.
inline constexpr char kUninstallerStartFailed[] = "启动Helmwise卸载程序失败: ";
inline constexpr char kUninstallHandoffNotStarted[] = "Helmwise卸载交接尚未启动";
inline constexpr char kAppManagementFailed[] = "打开系统应用管理失败: ";
inline constexpr char kCodexNotDetectedNow[] = "当前未检测到 Codex";
inline constexpr char kDataDeleteFailed[] = "删除Helmwise数据目录失败: ";
// Restoring the settings from before Helmwise, rolled back when it fails.
inline constexpr char kOriginalRestoreFailed[] = "恢复Helmwise修改前配置失败，已撤销本次操作: ";
inline constexpr char kOriginalRestoreCommitFailed[] = "提交生命周期配置恢复失败，已撤销本次操作: ";
inline constexpr char kManagedConfigRemains[] = "Helmwise管理的 Codex 配置仍然存在";

}  // namespace helmwise
