/*
 * Pins how a stage label and a failure text turn into one error code. Two tables of rows go
 * through classify_error, and each result is compared with the expected code. The first table
 * covers numbers such as 407 inside other text; the second covers stages, wording and which rule
 * wins when several fit. Some stage rules come ahead of the general ones, others only supply a
 * fallback when nothing else fits. The rows therefore fix the order of the rules as much as their
 * words, and moving a rule can break rows written for another.
 */
#include "contracts/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace helmwise {
namespace {

// One call of classify_error and its answer, shared by both tests. The three members have the same
// type and are filled by position, so a row with stage and text swapped still compiles and shows
// up only as a wrong code at run time. The unnamed namespace keeps the type local to this file, so
// another test with its own Case at namespace scope can be linked into the same program without
// breaking the one-definition rule.
struct Case {
  // Goes to classify_error unchanged and can decide both the early rules and the final fallback.
  // With empty text, "install_chatgpt" gives APP_INSTALL_FAILED, "rollback" gives ROLLBACK_FAILED
  // and "setup" gives INTERNAL_TASK_FAILED. The same words can change meaning with the stage:
  // "installer exited early" is APP_INSTALL_FAILED under install_chatgpt but INTERNAL_TASK_FAILED
  // under setup. The label is neither lower-cased nor trimmed, unlike the text, which is
  // lower-cased. A misspelt label in a row is therefore no error by itself; it quietly tests the
  // general rules.
  std::string stage;
  // The usual rule looks for fragments anywhere in the lower-cased text, so "FORBIDDEN" gives
  // ROUTER_AUTH_FAILED. Two cases are stricter. OPERATION_BUSY must open the text, and the two
  // refusals of repair_execute must be the whole text, so an added "平台服务返回：" in front or " (HTTP
  // 403)" behind sends the row on to other rules. Some words are not enough alone: "publisher ok"
  // gives INTERNAL_TASK_FAILED, while "package publisher mismatch" gives APP_PACKAGE_UNTRUSTED.
  // Empty text is valid input and leaves the stage's fallback.
  std::string text;
  // Never empty in either table: a failure that no rule knows still gets a code,
  // INTERNAL_TASK_FAILED being the last resort. That makes it the value for a row which proves
  // that a rule must not fire: "Router URL" without a complaint about it expects
  // INTERNAL_TASK_FAILED, and so does "/models" alone. Under a stage with its own fallback the
  // same proof needs that fallback instead, as REPAIR_EXECUTION_FAILED does for "Plan is stale".
  std::string expected;
};

// A status code among the needles counts only as a number of its own:
// never inside a longer number, never as the line or column of a parser's
// complaint.
TEST(ClassifyError, DigitNeedlesMatchOnlyAStandaloneNumber) {
  // The bare status codes at stake are 401, 403 and 407. A hit must not touch another digit on
  // either side: "code=407;" counts, but 4071, 14070 and the 401 in port 4013 do not. A hit after
  // the word "line" or "column" is passed over too, and the search goes on: "column 407, then HTTP
  // 407" skips the first and takes the second. In "offline 407" the letters before "line" make it
  // another word, so 407 counts. By contrast, 30100 still matches through 3010, and 100610 through
  // 10061.
  const std::vector<Case> cases = {
      {"validate_router", "407", "PROXY_AUTH_REQUIRED"},
      {"validate_router", "无法连接 Router：CONNECT tunnel failed, response 407",
       "PROXY_AUTH_REQUIRED"},
      {"validate_router", "Received HTTP code 407 from proxy after CONNECT", "PROXY_AUTH_REQUIRED"},
      {"validate_router", "平台服务返回 HTTP 407", "PROXY_AUTH_REQUIRED"},
      {"validate_router", "code=407;", "PROXY_AUTH_REQUIRED"},
      {"validate_router", "(HTTP 403)", "ROUTER_AUTH_FAILED"},
      {"setup", "unexpected character at line 1 column 407", "INTERNAL_TASK_FAILED"},
      {"setup", "parse error at line 1, column 401: syntax error", "INTERNAL_TASK_FAILED"},
      {"setup", "at line 403 column 2", "INTERNAL_TASK_FAILED"},
      {"configure_codex", "现有 Codex 配置不是有效 TOML: expected '=' at line 1 column 407",
       "CONFIG_PARSE_FAILED"},
      {"setup", "unexpected character at line 1 column 4071", "INTERNAL_TASK_FAILED"},
      {"setup", "read 14070 bytes", "INTERNAL_TASK_FAILED"},
      {"setup", "request 4010 of 24030", "INTERNAL_TASK_FAILED"},
      {"validate_router", "无法连接 Router：http://127.0.0.1:4013/v1 没有响应",
       "INTERNAL_TASK_FAILED"},
      // A later occurrence that stands alone still counts.
      {"setup", "column 407, then HTTP 407", "PROXY_AUTH_REQUIRED"},
      {"setup", "4407 or 407", "PROXY_AUTH_REQUIRED"},
      {"setup", "error 403 at line 1 column 407", "ROUTER_AUTH_FAILED"},
      // Only the words themselves mark a place.
      {"setup", "offline 407", "PROXY_AUTH_REQUIRED"},
      {"setup", "LINE 407", "INTERNAL_TASK_FAILED"},
      // Needles that merely hold digits keep matching anywhere.
      {"setup", "installer exit code 30100", "APP_RESTART_REQUIRED"},
      {"validate_router", "os error 100610", "ROUTER_CONNECTION_REFUSED"},
  };
  // Rows that must match and rows that must not are both needed. A matcher that ignored
  // neighbouring digits would pass "HTTP 407" and fail on 4071. One that gave up at the first
  // rejected hit would also pass "HTTP 407" but fail on "4407 or 407", where the first hit lies
  // inside 4407 and only the second stands alone.
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
    // every row that a changed rule touches. The stage and text are printed because many rows
    // expect the same code, and the two codes alone would not tell which row failed.
    EXPECT_EQ(classify_error(c.stage, c.text), c.expected) << c.stage << " | " << c.text;
  }
}

// One row per rule, most with the text its producer really writes. Where the
// order of the rules decides, the row says which rule must win.
TEST(ClassifyError, StageAndTextGiveTheCode) {
  // Pairs of rows with the same text show where a stage cuts into the chain. "GET /models 返回 HTTP
  // 404" is ROUTER_MODELS_INVALID under validate_router but ROUTER_RESPONSES_UNSUPPORTED under
  // validate_router_response, while a missing model is ROUTER_MODEL_UNAVAILABLE under both. So the
  // fallback of validate_router_response sits after the missing-model rule and before the
  // model-list rule. "Permission denied" is CONFIG_PERMISSION_DENIED under configure_codex, but
  // rollback answers ROLLBACK_FAILED before the general rules see it. A new rule needs a row whose
  // text also fits a neighbouring rule, or its place in the order stays untested.
  const std::vector<Case> cases = {
      // The gate's refusal, whatever the stage; only at the very start.
      {"account_import", "OPERATION_BUSY: configure_codex", "OPERATION_BUSY"},
      {"diagnostics_export", "OPERATION_BUSY: run_repair", "OPERATION_BUSY"},
      {"appearance_apply", "OPERATION_BUSY: apply_appearance", "OPERATION_BUSY"},
      {"setup", "等待 OPERATION_BUSY: configure_codex", "INTERNAL_TASK_FAILED"},

      // Account import, before everything else.
      {"account_import", "Codex 登录状态已过期。请在终端运行 codex login 重新登录后再导入",
       "ACCOUNT_AUTH_EXPIRED"},
      {"account_import", "Codex 登录文件缺少 access_token，请运行 codex login 重新登录",
       "ACCOUNT_AUTH_EXPIRED"},
      // The token exchange's own wording of a bad reply.
      {"account_import", "登录刷新服务未返回有效 JSON", "ACCOUNT_AUTH_EXPIRED"},
      {"account_import", "登录刷新服务未返回 access_token", "ACCOUNT_AUTH_EXPIRED"},
      {"account_import", "未检测到 Codex 登录。请先在终端运行 codex login，再回到此页导入",
       "ACCOUNT_NOT_LOGGED_IN"},
      {"account_import",
       "当前是 API Key 登录方式，没有可导入的 Codex 账号信息。如需使用账号配额，请运行 codex login "
       "改用账号登录",
       "ACCOUNT_API_KEY_MODE"},
      {"account_import", "刷新登录状态失败：HTTP 500", "INTERNAL_TASK_FAILED"},
      {"account_import", "无法连接登录刷新服务: Operation timed out", "ROUTER_TIMEOUT"},
      // The account rules belong to the import alone.
      {"setup", "Codex 登录状态已过期", "INTERNAL_TASK_FAILED"},
      {"setup", "未检测到 Codex 登录", "APP_NOT_INSTALLED"},

      // Secret detection wins over the export stage's own code.
      {"diagnostics_export",
       "DIAGNOSTIC_SECRET_DETECTED: 诊断包检测到疑似密钥或用户路径，已阻止导出 (recent.log)",
       "DIAGNOSTIC_SECRET_DETECTED"},
      {"setup", "诊断包检测到疑似密钥", "DIAGNOSTIC_SECRET_DETECTED"},
      {"diagnostics_export", "写入诊断包失败: Permission denied (os error 13)",
       "DIAGNOSTIC_EXPORT_FAILED"},
      {"diagnostics_export", "", "DIAGNOSTIC_EXPORT_FAILED"},
      {"rollback", "恢复 config.toml 失败: Permission denied", "ROLLBACK_FAILED"},
      {"rollback", "", "ROLLBACK_FAILED"},

      // Repair runs: only the run's own refusals, as whole texts, give its
      // refusal codes. The same words in a reply the action met are a failed
      // action, classified like any other failure.
      {"repair_execute", "当前状态没有可安全执行的自动修复动作", "REPAIR_NOT_AVAILABLE"},
      {"repair_execute", "修复方案已随系统状态变化，请重新检查后再执行", "REPAIR_PLAN_STALE"},
      {"repair_execute",
       "Responses 检查失败：HTTP 400 The model probe-model is not available for your account",
       "REPAIR_EXECUTION_FAILED"},
      {"repair_execute", "repair action Not Available", "REPAIR_EXECUTION_FAILED"},
      {"repair_execute", "Plan is stale", "REPAIR_EXECUTION_FAILED"},
      {"repair_execute", "平台服务返回：当前状态没有可安全执行的自动修复动作",
       "REPAIR_EXECUTION_FAILED"},
      {"repair_execute", "修复方案已随系统状态变化，请重新检查后再执行 (HTTP 403)",
       "ROUTER_AUTH_FAILED"},
      {"repair_execute", "写入 config.toml 失败: Permission denied", "CONFIG_PERMISSION_DENIED"},
      {"repair_execute", "", "REPAIR_EXECUTION_FAILED"},
      {"setup", "当前状态没有可安全执行的自动修复动作", "INTERNAL_TASK_FAILED"},

      // Lifecycle actions; "ID" matches "id" only after lower-casing.
      {"lifecycle_action", "生命周期动作 ID 无效", "LIFECYCLE_ACTION_INVALID"},
      {"lifecycle_action", "该生命周期操作需要重新确认", "LIFECYCLE_CONFIRMATION_REQUIRED"},
      {"lifecycle_action", "Helmwise管理的 Codex 配置仍在使用本地数据，请先恢复原配置",
       "LIFECYCLE_DATA_IN_USE"},
      {"lifecycle_action", "当前安装环境没有可信的Helmwise卸载入口",
       "HELMWISE_UNINSTALLER_MISSING"},
      {"lifecycle_action", "没有可定位的Helmwise应用包", "HELMWISE_UNINSTALLER_MISSING"},
      {"lifecycle_action", "当前未检测到 Codex", "APP_NOT_INSTALLED"},
      {"lifecycle_action", "打开系统应用管理失败: 当前平台不支持", "UNSUPPORTED_PLATFORM"},
      {"lifecycle_action", "删除Helmwise数据目录失败: Directory not empty",
       "LIFECYCLE_ACTION_FAILED"},
      {"lifecycle_status", "", "LIFECYCLE_STATUS_FAILED"},
      {"repair_plan", "", "REPAIR_PLAN_FAILED"},

      // General rules, in their order.
      {"setup", "package publisher mismatch", "APP_PACKAGE_UNTRUSTED"},
      {"setup", "Publisher 不可信", "APP_PACKAGE_UNTRUSTED"},
      {"setup", "publisher ok", "INTERNAL_TASK_FAILED"},
      {"preflight", "Untrusted package", "APP_PACKAGE_UNTRUSTED"},
      {"setup", "bad package signature", "APP_PACKAGE_UNTRUSTED"},
      {"setup", "发布者不匹配", "APP_PACKAGE_UNTRUSTED"},
      // The package check's refusal, under every stage it reaches.
      {"preflight",
       "检测到 Codex 异常软件包，发布者、签名或安装状态不可信：检测到 Codex 软件包，但签名类型不是 "
       "Microsoft Store，需要修复",
       "APP_PACKAGE_UNTRUSTED"},
      {"install_chatgpt",
       "检测到 Codex 异常软件包，发布者、签名或安装状态不可信：检测到 Codex "
       "软件包，但发布者或包身份不"
       "匹配、软件包注册状态异常，需要修复",
       "APP_PACKAGE_UNTRUSTED"},
      // winget's exit code 3010 is a restart, not a failed install.
      {"install_chatgpt", "winget install Codex 未成功完成（exit code: 3010）",
       "APP_RESTART_REQUIRED"},
      {"setup", "Restart Required", "APP_RESTART_REQUIRED"},
      {"setup", "reboot required", "APP_RESTART_REQUIRED"},
      {"setup", "需要重启系统", "APP_RESTART_REQUIRED"},
      {"setup", "安装程序退出码 3010", "APP_RESTART_REQUIRED"},
      {"setup", "exit code 3010", "APP_RESTART_REQUIRED"},
      {"setup", "Official app is still missing", "APP_INSTALL_FAILED"},
      {"setup", "official: 仍未检测到", "APP_INSTALL_FAILED"},
      {"setup", "未检测到 Codex (official)", "APP_INSTALL_FAILED"},
      {"setup", "winget install Codex 超时（720 秒）", "APP_INSTALL_FAILED"},
      {"setup", "安装适配器不可用", "APP_INSTALL_FAILED"},
      {"install_chatgpt", "installer exited early", "APP_INSTALL_FAILED"},
      {"setup", "installer exited early", "INTERNAL_TASK_FAILED"},
      {"install_chatgpt", "Microsoft Store 官方安装渠道不可用", "APP_INSTALL_FAILED"},
      {"install_chatgpt", "官方安装命令已结束，但 Codex 软件包未通过可信检测：版本信息无效",
       "APP_INSTALL_FAILED"},
      {"install_chatgpt", "", "APP_INSTALL_FAILED"},
      {"preflight", "未检测到 Codex，且未允许安装官方应用", "APP_NOT_INSTALLED"},
      {"preflight", "未检测到 Codex CLI，请先安装 Codex CLI 后重新检查", "APP_NOT_INSTALLED"},
      {"install_chatgpt", "未检测到 Codex CLI，请先安装 Codex CLI 后重新检查", "APP_NOT_INSTALLED"},
      {"setup", "Codex 尚未安装", "APP_NOT_INSTALLED"},
      {"setup", "当前平台暂不支持", "UNSUPPORTED_PLATFORM"},
      {"setup", "Unsupported platform: linux", "UNSUPPORTED_PLATFORM"},
      {"launch_chatgpt", "未找到可用的终端程序，无法打开 Codex", "UNSUPPORTED_PLATFORM"},
      {"restart_chatgpt", "未找到可用的终端程序，无法打开 Codex", "UNSUPPORTED_PLATFORM"},
      {"lifecycle_action", "打开系统应用管理失败: 当前平台不支持", "UNSUPPORTED_PLATFORM"},
      {"preflight", "Router URL 必须使用 http:// 或 https://", "ROUTER_URL_INVALID"},
      {"preflight", "Router URL 不能包含查询参数或片段", "ROUTER_URL_INVALID"},
      {"preflight", "router url 缺少主机", "ROUTER_URL_INVALID"},
      {"preflight", "Router URL 格式不正确", "ROUTER_URL_INVALID"},
      {"preflight", "Router URL", "INTERNAL_TASK_FAILED"},
      {"validate_router", "HTTP 407 from proxy", "PROXY_AUTH_REQUIRED"},
      {"validate_router", "Proxy Authentication required", "PROXY_AUTH_REQUIRED"},
      {"validate_router", "proxy auth failed", "PROXY_AUTH_REQUIRED"},
      {"validate_router", "代理认证失败", "PROXY_AUTH_REQUIRED"},
      {"platform_login", "平台 token 无效或已吊销，请重新获取 Access Key",
       "PLATFORM_TOKEN_INVALID"},
      {"setup", "Platform Token rejected", "PLATFORM_TOKEN_INVALID"},
      {"setup", "平台校验地址未配置", "PLATFORM_TOKEN_INVALID"},
      {"validate_router", "请输入 Access Key", "ROUTER_AUTH_FAILED"},
      {"validate_router", "GET /models 鉴权失败（HTTP 401），请检查 Access Key",
       "ROUTER_AUTH_FAILED"},
      {"validate_router", "GET /models 鉴权失败（HTTP 403），请检查 Access Key",
       "ROUTER_AUTH_FAILED"},
      {"validate_router", "Unauthorized", "ROUTER_AUTH_FAILED"},
      {"validate_router", "FORBIDDEN", "ROUTER_AUTH_FAILED"},
      {"validate_router", "Windows ARM64 本机未检测到 Ollama：127.0.0.1 只指向当前 WINDOWS VM",
       "ROUTER_VM_LOOPBACK"},
      {"validate_router", "Windows ARM64 127.0.0.1 未检测到本机 Ollama 服务",
       "ROUTER_LOCAL_SERVICE_MISSING"},
      {"validate_router",
       "未检测到本机 Ollama 服务。请先安装并启动 Ollama；如果 Ollama "
       "在虚拟机宿主机上，请填写宿主机可访问"
       "地址，不能使用 127.0.0.1",
       "ROUTER_LOCAL_SERVICE_MISSING"},
      {"validate_router",
       "无法连接 Ollama：http://10.0.2.2:11434/v1。请确认 Ollama "
       "已启动，并监听当前设备可访问的网络接口",
       "ROUTER_OLLAMA_HOST_UNREACHABLE"},
      {"validate_router", "无法连接 Ollama：Parallels 桥接未启动",
       "ROUTER_OLLAMA_HOST_UNREACHABLE"},
      {"validate_router", "无法连接 Ollama：宿主机", "ROUTER_OLLAMA_HOST_UNREACHABLE"},
      {"validate_router", "无法连接 Router：Connection refused", "ROUTER_CONNECTION_REFUSED"},
      {"validate_router", "target machine actively refused it (os error 10061)",
       "ROUTER_CONNECTION_REFUSED"},
      {"validate_router", "os error 10061", "ROUTER_CONNECTION_REFUSED"},
      {"validate_router", "拒绝连接", "ROUTER_CONNECTION_REFUSED"},
      {"validate_router", "端口没有服务监听", "ROUTER_CONNECTION_REFUSED"},
      {"validate_router", "未检测到 Windows 本机 Ollama", "ROUTER_CONNECTION_REFUSED"},
      {"validate_router", "无法连接 Router：连接错误( { kind: Dns })", "ROUTER_DNS_FAILED"},
      {"validate_router", "Could not resolve host: gw.example", "ROUTER_DNS_FAILED"},
      {"validate_router", "no such host", "ROUTER_DNS_FAILED"},
      {"validate_router", "Name or service not known", "ROUTER_DNS_FAILED"},
      {"validate_router", "nodename nor servname provided, or not known", "ROUTER_DNS_FAILED"},
      {"validate_router", "failed to lookup address information", "ROUTER_DNS_FAILED"},
      // A time-out of the model list is a time-out, not a bad list.
      {"validate_router", "GET /models 超时", "ROUTER_TIMEOUT"},
      {"validate_router", "Operation Timed Out", "ROUTER_TIMEOUT"},
      {"validate_router", "read timeout", "ROUTER_TIMEOUT"},
      {"validate_router", "SSL certificate problem", "ROUTER_TLS_FAILED"},
      {"validate_router", "TLS handshake failed", "ROUTER_TLS_FAILED"},
      {"validate_router", "ssl", "ROUTER_TLS_FAILED"},
      {"validate_router", "证书无效", "ROUTER_TLS_FAILED"},
      // "尚未返回模型" also holds "未返回模型": the empty Ollama list must win.
      {"validate_router",
       "Ollama 已启动，但尚未返回模型。请先运行 ollama pull <模型名> 下载至少一个模型",
       "ROUTER_MODELS_INVALID"},
      {"validate_router", "Router 未返回模型“gpt-x”，请重新检测并选择可用模型",
       "ROUTER_MODEL_UNAVAILABLE"},
      {"verify", "配置的模型已不在 Router 模型列表中", "ROUTER_MODEL_UNAVAILABLE"},
      // Under the Responses check everything left is an incompatible service.
      {"validate_router_response", "GET /models 返回 HTTP 404", "ROUTER_RESPONSES_UNSUPPORTED"},
      {"validate_router_response", "", "ROUTER_RESPONSES_UNSUPPORTED"},
      {"validate_router_response", "Router 未返回模型“x”", "ROUTER_MODEL_UNAVAILABLE"},
      {"validate_router", "/Responses unsupported", "ROUTER_RESPONSES_UNSUPPORTED"},
      {"validate_router", "/responses 不兼容", "ROUTER_RESPONSES_UNSUPPORTED"},
      {"validate_router", "/responses 无法完成", "ROUTER_RESPONSES_UNSUPPORTED"},
      {"validate_router", "GET /models 返回 HTTP 404", "ROUTER_MODELS_INVALID"},
      {"validate_router", "/models 未返回有效 JSON", "ROUTER_MODELS_INVALID"},
      {"validate_router", "/models 为空", "ROUTER_MODELS_INVALID"},
      {"validate_router", "Router /models 没有返回可用模型", "ROUTER_MODELS_INVALID"},
      {"validate_router_models",
       "Router /models 没有返回可用模型：返回的模型名称含有 Access Key，已全部忽略",
       "ROUTER_MODELS_INVALID"},
      {"validate_router", "读取 /models 响应失败", "ROUTER_MODELS_INVALID"},
      {"validate_router", "/models", "INTERNAL_TASK_FAILED"},
      {"configure_codex", "写入 config.toml 失败: Permission denied (os error 13)",
       "CONFIG_PERMISSION_DENIED"},
      {"configure_codex", "Access is denied.", "CONFIG_PERMISSION_DENIED"},
      {"configure_codex", "没有权限", "CONFIG_PERMISSION_DENIED"},
      {"configure_codex", "现有 Codex 配置不是有效 TOML: expected '='", "CONFIG_PARSE_FAILED"},
      {"configure_codex", "TOML invalid", "CONFIG_PARSE_FAILED"},
      {"configure_codex", "toml not valid", "CONFIG_PARSE_FAILED"},
      // The file's content refused: parse failures; a read failure keeps its code.
      {"configure_codex", "Codex model_providers 必须是 TOML 表", "CONFIG_PARSE_FAILED"},
      {"configure_codex", "读取 Codex 配置失败: stream did not contain valid UTF-8",
       "CONFIG_PARSE_FAILED"},
      {"configure_codex", "读取 Codex 配置失败: Permission denied", "CONFIG_PERMISSION_DENIED"},
      {"verify", "Config overridden by project", "CONFIG_OVERRIDDEN"},
      {"verify", "managed config present", "CONFIG_OVERRIDDEN"},
      {"verify", "administrator config", "CONFIG_OVERRIDDEN"},
      {"verify", "配置覆盖", "CONFIG_OVERRIDDEN"},
      {"verify", "管理员配置", "CONFIG_OVERRIDDEN"},
      {"configure_codex", "安全保存 Access Key 失败: CryptProtectData failed: x",
       "SECRET_STORE_FAILED"},
      {"configure_codex", "DPAPI unavailable", "SECRET_STORE_FAILED"},
      {"configure_codex", "keychain locked", "SECRET_STORE_FAILED"},
      {"verify", "Codex 配置复核失败，写入内容不完整", "CONFIG_VERIFY_FAILED"},
      {"verify", "Verify step failed", "CONFIG_VERIFY_FAILED"},
      // Full Unicode lower-casing: the Kelvin sign lower-cases to ASCII "k";
      // a dotted capital I does not become a plain "i".
      {"configure_codex", "\u212AEYCHAIN locked", "SECRET_STORE_FAILED"},
      {"configure_codex", "PERM\u0130SS\u0130ON DEN\u0130ED", "INTERNAL_TASK_FAILED"},
      {"setup", "", "INTERNAL_TASK_FAILED"},
      {"setup", "something nobody expected", "INTERNAL_TASK_FAILED"},
      // Stage labels compare exactly.
      {"Repair_Execute", "", "INTERNAL_TASK_FAILED"},
      {"rollback ", "", "INTERNAL_TASK_FAILED"},

      // Appearance stages, in their order.
      {"appearance_apply", "请先安装官方 Codex", "APP_NOT_INSTALLED"},
      {"appearance_apply", "未检测到 Codex", "APP_NOT_INSTALLED"},
      {"appearance_apply", "Codex 尚未安装", "APP_NOT_INSTALLED"},
      {"appearance_apply", "外观任务失败", "INTERNAL_TASK_FAILED"},
      {"appearance_import", "Task failed: panicked", "INTERNAL_TASK_FAILED"},
      {"appearance_import", "保存外观状态失败: Permission denied", "APPEARANCE_STORAGE_FAILED"},
      {"appearance_apply", "Access is denied", "APPEARANCE_STORAGE_FAILED"},
      {"appearance_apply", "没有权限", "APPEARANCE_STORAGE_FAILED"},
      {"appearance_apply", "创建外观状态目录失败: x", "APPEARANCE_STORAGE_FAILED"},
      {"appearance_import", "保存主题信息失败: disk full", "APPEARANCE_STORAGE_FAILED"},
      {"appearance_import", "提交主题图片信息失败: disk full", "APPEARANCE_STORAGE_FAILED"},
      // A full or read-only state folder is storage, not the user's picture.
      {"appearance_import", "创建主题目录失败: No space left on device",
       "APPEARANCE_STORAGE_FAILED"},
      {"appearance_gallery", "下载主题包失败: Read-only file system", "APPEARANCE_STORAGE_FAILED"},
      {"appearance_gallery", "下载主题包失败: No space left on device",
       "APPEARANCE_STORAGE_FAILED"},
      {"appearance_gallery", "主题包校验和不一致，已中止", "APPEARANCE_PACKAGE_INVALID"},
      {"appearance_gallery", "主题包大小与清单不一致，已中止", "APPEARANCE_PACKAGE_INVALID"},
      {"appearance_gallery", "主题包不是有效的 ZIP 文件", "APPEARANCE_PACKAGE_INVALID"},
      {"appearance_gallery", "主题包包含不安全路径", "APPEARANCE_PACKAGE_INVALID"},
      {"appearance_gallery", "主题包文件数量过多", "APPEARANCE_PACKAGE_INVALID"},
      {"appearance_gallery", "主题包缺少 theme.json", "APPEARANCE_PACKAGE_INVALID"},
      {"appearance_apply", "主题包超过 48 MB 限制", "APPEARANCE_PACKAGE_INVALID"},
      // The import stage reads every other failure as a bad picture.
      {"appearance_import", "当前平台不支持", "APPEARANCE_IMAGE_INVALID"},
      {"appearance_import", "", "APPEARANCE_IMAGE_INVALID"},
      {"appearance_apply", "unknown MIME type", "APPEARANCE_IMAGE_INVALID"},
      {"appearance_apply", "bad base64", "APPEARANCE_IMAGE_INVALID"},
      {"appearance_apply", "主题图片不能超过 8 MB", "APPEARANCE_IMAGE_INVALID"},
      {"appearance_apply", "主题图片尺寸过大；最大边长 16384，总像素不超过 5000 万",
       "APPEARANCE_IMAGE_INVALID"},
      {"appearance_apply", "无法识别主题图片内容或尺寸", "APPEARANCE_IMAGE_INVALID"},
      {"appearance_apply", "当前平台不支持", "APPEARANCE_UNSUPPORTED"},
      {"appearance_status", "不支持的主题", "APPEARANCE_UNSUPPORTED"},
      {"appearance_apply", "Unsupported appearance", "APPEARANCE_UNSUPPORTED"},
      {"appearance_gallery", "", "APPEARANCE_GALLERY_UNAVAILABLE"},
      {"appearance_apply", "在线主题库暂时不可用", "APPEARANCE_GALLERY_UNAVAILABLE"},
      {"appearance_status", "", "APPEARANCE_STATE_FAILED"},
      {"appearance_presets", "读取失败", "APPEARANCE_STATE_FAILED"},
      {"appearance_apply", "", "APPEARANCE_APPLY_FAILED"},
      // Appearance labels never reach the general rules...
      {"appearance_apply", "GET /models 超时", "APPEARANCE_APPLY_FAILED"},
      // ...and the label without the underscore is not one of them.
      {"appearance", "Permission denied", "CONFIG_PERMISSION_DENIED"},
      {"appearance", "", "INTERNAL_TASK_FAILED"},
  };
  // Each row is one call with its own two strings, and the loop carries nothing from one row to
  // the next, so rows can be added or moved freely; the grouping is for the reader. Rows do depend
  // on each other in meaning, though. "/models 为空" shows that the model-list rule fires, and
  // "/models" alone shows that the path is not enough. Dropping either one would let a rule that
  // is too wide or too narrow pass.
  for (const Case& c : cases) {
    // The quotes make an empty text and a stray space visible: the label "rollback " expects
    // INTERNAL_TASK_FAILED where "rollback" expects ROLLBACK_FAILED, and without quotes the two
    // would look alike in the output. The code that came back helps to find the cause. A specific
    // code means that another rule answered first, so look at the order; INTERNAL_TASK_FAILED, or
    // the stage's own fallback, means that no earlier rule matched, so look at the wording.
    EXPECT_EQ(classify_error(c.stage, c.text), c.expected)
        << "stage \"" << c.stage << "\", text \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace helmwise
