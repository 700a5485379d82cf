#pragma once

// The failure texts of reading Codex's login, refreshing it and keeping the
// account's snapshot, shared by their producers and the tests that pin their
// codes (the code is found from the wording). A text ending in ": " or "："
// is followed by the detail, one ending in "HTTP " by the status.

namespace helmwise {

// Reading auth.json. A file that does not parse gets the parser's complaint
// between kAuthCorrupt and its tail.
inline constexpr char kAuthReadFailed[] = "读取 Codex 登录文件失败: ";
inline constexpr char kAuthNotAFile[] = "Codex 登录路径不是文件，请检查 ~/.codex/auth.json";
inline constexpr char kAuthTooLarge[] = "Codex 登录文件超过 64 KiB 安全上限，已拒绝解析";
inline constexpr char kAuthCorrupt[] = "Codex 登录文件内容损坏，无法解析（";
inline constexpr char kAuthCorruptTail[] = "）。可备份后运行 codex login 重新登录";
inline constexpr char kIdTokenNotJwt[] =
    "Codex 登录文件中的 id_token 不是有效 JWT，请运行 codex login 重新登录";
inline constexpr char kIdTokenBadEncoding[] =
    "Codex 登录文件中的 id_token 编码损坏，请运行 codex login 重新登录";
inline constexpr char kIdTokenBadClaims[] =
    "Codex 登录文件中的 id_token 内容损坏，请运行 codex login 重新登录";
inline constexpr char kNoAccessToken[] =
    "Codex 登录文件缺少 access_token，请运行 codex login 重新登录";
// The file must lie inside Codex's folder.
inline constexpr char kAuthPathUnresolved[] = "解析 Codex 登录文件路径失败: ";
inline constexpr char kCodexDirUnresolved[] = "解析 Codex 目录失败: ";
inline constexpr char kAuthOutsideCodexDir[] = "Codex 登录文件指向 Codex 目录之外，已拒绝读取";

// Writing refreshed tokens back; the parser's complaint goes between
// kAuthCorruptForWriteBack and "）".
inline constexpr char kAuthIsLink[] = "Codex 登录文件是符号链接，已拒绝写回刷新结果";
inline constexpr char kAuthCorruptForWriteBack[] = "Codex 登录文件内容损坏，无法写回刷新结果（";
inline constexpr char kAuthNoTokens[] = "Codex 登录文件缺少 tokens，已停止写回";
inline constexpr char kAuthReadOnly[] =
    "Codex 登录文件是只读的，无法写回刷新结果。请检查 auth.json 的写入权限";
inline constexpr char kAuthFolderReadOnly[] =
    "Codex 登录文件所在目录无法写入，无法写回刷新结果。请检查该目录的写入权限: ";
inline constexpr char kAuthSerializeFailed[] = "序列化刷新后的登录文件失败: ";
inline constexpr char kAuthWriteBackFailed[] = "写回 Codex 登录文件失败: ";
inline constexpr char kRefreshTokenUnfit[] =
    "Codex 登录文件中的 refresh_token 含有控制字符，已拒绝刷新";

// The token endpoint, then its reply.
inline constexpr char kRefreshUrlMissing[] = "登录刷新地址未配置";
inline constexpr char kRefreshUrlMalformed[] = "登录刷新地址格式不正确";
inline constexpr char kRefreshUrlInsecure[] = "登录刷新地址必须使用 HTTPS（本机回环除外）";
inline constexpr char kRefreshUnreachable[] = "无法连接登录刷新服务: ";
inline constexpr char kRefreshHttpStatus[] = "刷新登录状态失败：HTTP ";
inline constexpr char kRefreshReplyTooLarge[] = "刷新响应过大";
inline constexpr char kRefreshReadFailed[] = "读取刷新响应失败: ";
inline constexpr char kRefreshReplyNotJson[] = "登录刷新服务未返回有效 JSON";
inline constexpr char kRefreshNoAccessToken[] = "登录刷新服务未返回 access_token";

// The account's snapshot in the data folder.
inline constexpr char kSnapshotMakeFailed[] = "生成账号快照失败: ";
inline constexpr char kSnapshotSealFailed[] = "加密账号快照失败: ";
inline constexpr char kSnapshotEnvelopeFailed[] = "生成账号快照信封失败: ";
inline constexpr char kSnapshotSaveFailed[] = "保存账号快照失败: ";

// The clock's time could not be written as a date.
inline constexpr char kNowTextFailed[] = "生成当前时间失败";
// The connectivity check runs its two probes side by side.
inline constexpr char kProbeThreadsFailed[] = "无法启动连接检测线程: ";

// The usage fetch. Its failures, but an expired login, are not the import's:
// the import answers with them in its message.
inline constexpr char kUsageUnreachable[] = "无法连接用量接口: ";
inline constexpr char kUsageInsecureBase[] =
    "无法连接用量接口: 账号服务地址必须使用 HTTPS（本机回环除外），已拒绝发送登录凭据";
inline constexpr char kUsageCredentialsUnfit[] =
    "无法连接用量接口: 登录凭据含有控制字符，不能放入请求头";
inline constexpr char kUsageHttpStatus[] = "用量接口返回 HTTP ";
inline constexpr char kUsageReplyTooLarge[] = "用量响应超过安全大小限制";
inline constexpr char kUsageReadFailed[] = "读取用量响应失败: ";
inline constexpr char kUsageReplyNotJson[] = "用量接口未返回有效 JSON";

}  // namespace helmwise
