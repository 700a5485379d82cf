#pragma once

// The failure texts of the diagnostics bundle and the repairs, shared by
// their producers and the tests that pin their codes (the code is found from
// the wording). A text ending in ": " is followed by the detail.

namespace helmwise {

// Building the bundle in memory.
inline constexpr char kDiagnosticJsonFailed[] = "生成诊断 JSON 失败: ";
inline constexpr char kBundleEntryWriteFailed[] = "写入诊断包条目失败: ";
inline constexpr char kBundleEntryCreateFailed[] = "创建诊断包条目失败: ";
inline constexpr char kBundleFinishFailed[] = "完成诊断包失败: ";
// The detail of kBundleFinishFailed when the archive reads back short.
inline constexpr char kBundleReadBackShort[] = "读取内存中的归档不完整";
// Saving it in the Downloads folder, checked before and after the write.
inline constexpr char kDownloadsFolderFailed[] = "创建系统下载目录失败: ";
inline constexpr char kBundleEncodingInvalid[] = "诊断包内部编码无效: 不是规范的标准 Base64 文本";
inline constexpr char kBundleCheckBeforeWriteFailed[] = "诊断包写入前完整性复核失败";
inline constexpr char kSavedBundleReadFailed[] = "读取已保存诊断包失败: ";
inline constexpr char kBundleCheckAfterWriteFailed[] = "诊断包写入后完整性复核失败";

// Checking the gateway again: the saved state, then the model it names,
// which goes between kConfiguredModelNotListed and its tail.
inline constexpr char kRouterStateReadFailed[] = "读取 Router 配置失败: ";
inline constexpr char kConfigOutOfStep[] =
    "当前 Codex 配置与Helmwise状态不一致，请先恢复或重新配置";
inline constexpr char kConfiguredModelNotListed[] = "Router 未返回已配置模型“";
inline constexpr char kConfiguredModelNotListedTail[] = "”，请返回配置页重新选择";

}  // namespace helmwise
