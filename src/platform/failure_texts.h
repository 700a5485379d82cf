#pragma once

// The failure texts of the platform account, its saved session and its
// payments, shared by their producers and the tests that pin their codes (the
// code is found from the wording). A text ending in ": " is followed by the
// detail.

namespace helmwise {

// The login or registration form is incomplete; checked before any request.
inline constexpr char kLoginFieldsMissing[] = "邮箱与密码必填";
inline constexpr char kRegisterFieldsInvalid[] = "邮箱、昵称必填，密码至少 8 位";
// The token in the platform's reply. It becomes the Authorization header of
// every later request and the gateway key; one that cannot be sent is not
// stored.
inline constexpr char kPlatformNoToken[] = "平台服务未返回 token";
inline constexpr char kPlatformTokenUnusable[] = "平台服务返回的 token 含有无效字符";

// Saving the session: sealed, then written into the runtime folder. A save
// that a logout overtook ends kSessionSaveFailed with kPlatformLoggedOut.
inline constexpr char kSessionJsonFailed[] = "生成平台会话失败: ";
inline constexpr char kSessionSealFailed[] = "加密平台会话失败: ";
inline constexpr char kSessionEnvelopeFailed[] = "生成平台会话信封失败: ";
inline constexpr char kRuntimeFolderFailed[] = "创建运行目录失败: ";
inline constexpr char kSessionSaveFailed[] = "保存平台会话失败: ";

// A recharge order and its payment code.
inline constexpr char kRechargeAmountNotPositive[] = "充值金额必须大于 0";
inline constexpr char kQrCodeFailed[] = "生成二维码失败: ";

}  // namespace helmwise
