#pragma once

// The failure texts the setup run's own stages write, shared by the stages
// and the tests that pin their codes (the code is found from the wording). A
// text ending in ": " is followed by the detail.

namespace helmwise {

inline constexpr char kCodexMissingNoInstall[] = "未检测到 Codex，且未允许安装官方应用";
// The first stage makes Helmwise's own data folder.
inline constexpr char kHelmwiseFolderFailed[] = "创建Helmwise数据目录失败: ";
// The chosen model is not in the gateway's list: the model's name goes
// between the two.
inline constexpr char kModelNotListed[] = "Router 未返回模型“";
inline constexpr char kModelNotListedTail[] = "”，请重新检测并选择可用模型";
inline constexpr char kSecretStoreFailed[] = "安全保存 Access Key 失败: ";
// A stage reached without what the one before it should have left: a model
// from the list before the test request, a passed test request before the
// settings are written.
inline constexpr char kNoModelBeforeProbe[] = "Responses 验证前未获得有效模型";
inline constexpr char kProbeNotDoneBeforeWrite[] = "Responses 验证未完成，已停止写入配置";

// The final check reads back what was written.
inline constexpr char kConfigVerifyIncomplete[] = "Codex 配置复核失败，写入内容不完整";
inline constexpr char kConfiguredModelGone[] = "配置的模型已不在 Router 模型列表中";
inline constexpr char kVerifyCodexMissing[] = "配置复核时未检测到 Codex";
inline constexpr char kVerifyStateReadFailed[] = "读取Helmwise状态失败: ";
inline constexpr char kVerifyNoProbeEvidence[] = "配置缺少 Responses 验证证据";
// The settings' transaction is gone by the time the check would commit it.
inline constexpr char kVerifyNoTransaction[] = "配置复核缺少活动事务";

}  // namespace helmwise
