#pragma once

// The failure texts of the command rows: each goes before the description of
// a task that threw, and the stage's rule or the "任务失败" in it gives the
// code. Shared by the rows and the tests that pin their codes (the code is
// found from the wording). A text ending in ": " is followed by the detail.

namespace helmwise {

// The description of the thrown task, followed by ": " and the exception's
// own text when it has one.
inline constexpr char kTaskPanicked[] = "blocking task panicked";

// The gateway's models and the setup run.
inline constexpr char kModelCheckTaskFailed[] = "模型检测任务失败: ";
inline constexpr char kSetupTaskFailed[] = "配置任务失败: ";

// Installing, launching and restarting Codex.
inline constexpr char kInstallTaskFailed[] = "安装任务失败: ";
inline constexpr char kLaunchTaskFailed[] = "启动任务失败: ";
inline constexpr char kRestartTaskFailed[] = "重启任务失败: ";

// The restore, the disconnect and the app-and-data actions.
inline constexpr char kRestoreTaskFailed[] = "恢复任务失败: ";
inline constexpr char kDisconnectTaskFailed[] = "断开任务失败: ";
inline constexpr char kLifecycleStatusTaskFailed[] = "读取应用与数据状态失败: ";
inline constexpr char kLifecycleActionTaskFailed[] = "应用与数据操作失败: ";

// The system status, the checks behind it and the repairs.
inline constexpr char kSystemStatusTaskFailed[] = "读取状态失败: ";
inline constexpr char kDeepDiagnosisTaskFailed[] = "深度诊断任务失败: ";
inline constexpr char kBundleTaskFailed[] = "诊断包生成任务失败: ";
inline constexpr char kRepairPlanTaskFailed[] = "生成修复方案失败: ";
inline constexpr char kRepairTaskFailed[] = "执行修复任务失败: ";

// Appearance.
inline constexpr char kAppearanceStatusTaskFailed[] = "读取外观状态任务失败: ";
inline constexpr char kAppearanceApplyTaskFailed[] = "应用外观任务失败: ";
inline constexpr char kImageImportTaskFailed[] = "导入主题图片任务失败: ";
inline constexpr char kPresetsTaskFailed[] = "读取内置主题任务失败: ";
inline constexpr char kGalleryTaskFailed[] = "读取在线主题库任务失败: ";

// The Codex account.
inline constexpr char kAccountStatusTaskFailed[] = "读取账号状态任务失败: ";
inline constexpr char kAccountImportTaskFailed[] = "导入账号任务失败: ";
inline constexpr char kConnectivityTaskFailed[] = "连接检测任务失败: ";

// The platform account, its plans and its payments.
inline constexpr char kPlatformAccountTaskFailed[] = "读取平台账号任务失败: ";
inline constexpr char kRegisterTaskFailed[] = "注册任务失败: ";
inline constexpr char kLoginTaskFailed[] = "登录任务失败: ";
inline constexpr char kLogoutTaskFailed[] = "退出登录任务失败: ";
inline constexpr char kPlansTaskFailed[] = "拉取套餐任务失败: ";
inline constexpr char kUpgradeTaskFailed[] = "升级套餐任务失败: ";
inline constexpr char kCreateOrderTaskFailed[] = "创建订单任务失败: ";
inline constexpr char kQueryOrderTaskFailed[] = "查询订单任务失败: ";
inline constexpr char kQrCodeTaskFailed[] = "生成二维码任务失败: ";

}  // namespace helmwise
