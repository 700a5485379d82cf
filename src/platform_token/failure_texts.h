#pragma once

// The platform's failure texts, shared by their producers and the tests that
// pin their codes (the code is found from the wording). A text ending in
// ": " is followed by the detail, one ending in "HTTP " by the status.

namespace helmwise {

// The platform's verification refused the key.
inline constexpr char kPlatformTokenInvalid[] = "平台 token 无效或已吊销，请重新获取 Access Key";

// The verification service's address, then its reply.
inline constexpr char kVerifyBaseMissing[] = "平台校验地址未配置";
inline constexpr char kVerifyBaseMalformed[] = "平台校验地址格式不正确";
inline constexpr char kVerifyBaseInsecure[] = "平台校验地址必须使用 HTTPS（本机回环除外）";
inline constexpr char kVerifyBaseHostMissing[] = "平台校验地址缺少主机";
inline constexpr char kVerifyUnreachable[] = "无法连接平台校验服务: ";
inline constexpr char kVerifyHttpStatus[] = "平台校验服务返回 HTTP ";
inline constexpr char kVerifyReadFailed[] = "读取平台校验响应失败: ";
inline constexpr char kVerifyReplyTooLarge[] = "平台校验响应过大";
inline constexpr char kVerifyReplyNotJson[] = "平台校验服务未返回有效 JSON";

// The platform's other requests: sending, a refusal without a text of its
// own, the reply's body.
inline constexpr char kPlatformUnreachable[] = "无法连接平台服务: ";
inline constexpr char kSessionTokenUnfit[] =
    "无法连接平台服务: 会话 token 含有控制字符，不能放入请求头";
inline constexpr char kPlatformWrongLogin[] = "邮箱或密码错误";
inline constexpr char kPlatformEmailTaken[] = "该邮箱已注册";
inline constexpr char kPlatformHttpStatus[] = "平台服务返回 HTTP ";
inline constexpr char kPlatformReadFailed[] = "读取平台响应失败: ";
inline constexpr char kPlatformReplyTooLarge[] = "平台响应过大";

}  // namespace helmwise
