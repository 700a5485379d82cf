#pragma once

// The failure texts of the updater, shared by their producers and the tests
// that pin them. Unlike the other subsystems' texts they never go through the
// classifier: the updater answers with its own error under a fixed code, so
// the wording here is only what the user reads. A text ending in ": " is
// followed by the detail.

namespace helmwise {

// The build's update settings, checked once at start in this order; the first
// that fails leaves the updater unconfigured with it as the blocker.
inline constexpr char kUpdateEndpointTooLong[] = "更新 endpoint 过长。";
inline constexpr char kUpdateEndpointMalformed[] = "更新 endpoint 格式无效。";
inline constexpr char kUpdateEndpointNotHttps[] = "正式更新 endpoint 必须使用 HTTPS。";
inline constexpr char kUpdatePublicKeyInvalid[] = "更新 public key 无效。";
inline constexpr char kUpdateChannelUnknown[] = "更新通道必须是 internal-test、beta 或 stable。";
// Only one of the endpoint and the key is set.
inline constexpr char kUpdateSettingsHalfSet[] = "更新 endpoint 与 public key 必须同时配置。";
// The window could not take the updater in; it stays unconfigured.
inline constexpr char kUpdaterPluginFailed[] = "updater 插件初始化失败: ";

// The package address in the release feed: one that does not parse, names no
// host or carries credentials, or is not https.
inline constexpr char kUpdateDownloadUrlInvalid[] = "更新清单包含无效的下载地址。";
inline constexpr char kUpdateDownloadUrlNotHttps[] = "正式更新包下载地址必须使用 HTTPS。";

// The receipt of an installation, saved in one step and read back at start
// and by the health confirmation.
inline constexpr char kReceiptPathInvalid[] = "更新收据路径无效。";
inline constexpr char kUpdatesFolderFailed[] = "创建更新状态目录失败: ";
inline constexpr char kReceiptJsonFailed[] = "生成更新收据失败: ";
inline constexpr char kReceiptCreateFailed[] = "创建更新收据失败: ";
inline constexpr char kReceiptWriteFailed[] = "写入更新收据失败: ";
inline constexpr char kReceiptCommitFailed[] = "提交更新收据失败: ";
inline constexpr char kReceiptReadFailed[] = "读取更新收据失败: ";
inline constexpr char kReceiptMalformed[] = "更新收据格式无效: ";
inline constexpr char kReceiptVersionUnsupported[] = "更新收据版本不受支持。";

}  // namespace helmwise
