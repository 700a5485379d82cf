#pragma once

// The refusals of the app-and-data actions, shared by the checks and the
// tests that pin their codes (the code is found from the wording).

namespace helmwise {

inline constexpr char kLifecycleActionIdInvalid[] = "生命周期动作 ID 无效";
inline constexpr char kLifecycleReconfirm[] = "该生命周期操作需要重新确认";
inline constexpr char kNoUninstaller[] = "当前安装环境没有可信的Helmwise卸载入口";
inline constexpr char kDataStillInUse[] =
    "Helmwise管理的 Codex 配置仍在使用本地数据，请先恢复原配置";
inline constexpr char kAppManagementUnsupported[] = "打开系统应用管理失败: 当前平台不支持";

}  // namespace helmwise
