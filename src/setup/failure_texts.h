#pragma once

// The failure texts the setup checks write. The error code of a failure is
// found later from its wording, so a producer and the tests that pin its code
// share the one text here; a text ending in ": " or "：" is followed by the
// detail.

namespace helmwise {

// The gateway address the user typed.
inline constexpr char kRouterUrlMalformed[] = "Router URL 格式不正确";
inline constexpr char kRouterUrlSchemeRefused[] = "Router URL 必须使用 http:// 或 https://";
inline constexpr char kRouterUrlHostMissing[] = "Router URL 缺少主机地址";
inline constexpr char kRouterUrlQueryRefused[] = "Router URL 不能包含查询参数或片段";
inline constexpr char kRouterUrlCredentialsRefused[] =
    "Router URL 格式不正确：地址中不能包含用户名或密码，请把 Key 填写在 Access Key 中";

// Neither a typed key nor one saved for this gateway, and the gateway was
// not marked as needing none.
inline constexpr char kAccessKeyNeeded[] = "请输入 Access Key，或选择“此 Router 无需 Key”";
inline constexpr char kAccessKeyTooLong[] = "Access Key 长度异常";

// The gateway could not be reached: the local Ollama port, another Ollama
// port (then the address and the tail follow), any other gateway.
inline constexpr char kNoLocalOllama[] =
    "未检测到本机 Ollama 服务。请先安装并启动 Ollama；如果 Ollama "
    "在虚拟机宿主机上，请填写宿主机可访问地址，不能使用 127.0.0.1";
inline constexpr char kOllamaUnreachable[] = "无法连接 Ollama：";
inline constexpr char kOllamaUnreachableTail[] =
    "。请确认 Ollama 已启动，并监听当前设备可访问的网络接口";
inline constexpr char kRouterUnreachable[] = "无法连接 Router：";

// The model list.
inline constexpr char kModelsNotJson[] = "/models 未返回有效 JSON";
inline constexpr char kOllamaHasNoModels[] =
    "Ollama 已启动，但尚未返回模型。请先运行 ollama pull <模型名> 下载至少一个模型";
inline constexpr char kRouterHasNoModels[] = "Router /models 没有返回可用模型";

// Codex's settings file.
inline constexpr char kCodexConfigNotToml[] = "现有 Codex 配置不是有效 TOML: ";
inline constexpr char kCodexProvidersNotTable[] = "Codex model_providers 必须是 TOML 表";
inline constexpr char kCodexProvidersInline[] =
    "Codex model_providers 必须是标准 TOML 表：请把 model_providers = { … } "
    "改写为[model_providers.名称] "
    "形式的表";
inline constexpr char kCodexConfigCheckFailed[] = "写入前校验 Codex 配置失败: ";
inline constexpr char kCodexConfigDirFailed[] = "创建 Codex 配置目录失败: ";
inline constexpr char kCodexConfigReadFailed[] = "读取 Codex 配置失败: ";
// The details of kCodexConfigReadFailed for a path that holds no file to
// read (the path follows) and for a file too large to be settings.
inline constexpr char kCodexConfigNotRegular[] = "不是普通文件（FIFO、目录、设备或链接循环）: ";
inline constexpr char kCodexConfigTooLarge[] = "文件超过 32 MiB";
inline constexpr char kCodexConfigWriteFailed[] = "写入 Codex 配置失败: ";
inline constexpr char kCodexConfigRewriteFailed[] = "重写 Codex 配置失败: ";
inline constexpr char kCodexConfigRemoveFailed[] = "删除 Codex 配置失败: ";
// The details of kCodexConfigCheckFailed: the editor could not keep the
// user's text (its reason between this and "）"), or the edited text does not
// hold what it should.
inline constexpr char kConfigLayoutNotKept[] = "无法按原样保留现有内容（";
inline constexpr char kConfigEditMismatch[] = "改写结果与预期内容不一致";
// A gateway that takes a key, and no token helper to hand it to Codex.
inline constexpr char kTokenHelperMissing[] = "缺少 Token Helper 配置";
// The token helper is this program, found by its own path.
inline constexpr char kHelmwiseExeNotFound[] = "定位 Helmwise失败: ";

// What the gateway answered: the request's label ("GET /models") comes
// first; the status goes between a refusal and its tail.
inline constexpr char kGatewayReplyTooLarge[] = " 响应超过安全大小限制";
inline constexpr char kGatewayReadFailed[] = "读取 ";
inline constexpr char kGatewayReadFailedTail[] = " 响应失败: ";
inline constexpr char kGatewayAuthRefused[] = " 鉴权失败（HTTP ";
inline constexpr char kGatewayAuthRefusedTail[] = "），请检查 Access Key";
inline constexpr char kGatewayHttpStatus[] = " 返回 HTTP ";
// More models than are kept: the limit goes between the two.
inline constexpr char kTooManyModels[] = "Router /models 返回超过 ";
inline constexpr char kTooManyModelsTail[] = " 个模型，已停止处理";

// The /responses check: the stream, its events, the response object.
inline constexpr char kResponsesStreamTooLarge[] = "/responses 流超过安全大小限制";
inline constexpr char kResponsesStreamReadFailed[] = "读取 /responses 流失败: ";
inline constexpr char kResponsesStreamCut[] = "/responses 流在完成事件前断开";
inline constexpr char kResponsesEventNotJson[] = "/responses 流事件不是有效 JSON";
inline constexpr char kResponsesFailedEvent[] = "/responses 返回失败或未完成事件";
inline constexpr char kResponsesCompletedEmpty[] = "/responses 完成事件缺少 response";
inline constexpr char kResponsesNotJson[] = "/responses 未返回有效 JSON";
inline constexpr char kResponsesNoObject[] = "/responses 返回结构缺少 response object";
inline constexpr char kResponsesNotCompleted[] = "/responses 未返回 completed 状态";
inline constexpr char kResponsesNoId[] = "/responses 返回结构缺少 response id";
inline constexpr char kResponsesNoModel[] = "/responses 返回结构缺少 model";
inline constexpr char kResponsesNoOutput[] = "/responses 返回结构缺少 output 数组";
// Another model answered: the chosen one, kResponsesOtherModelReturned, the
// one returned, then "）".
inline constexpr char kResponsesOtherModel[] = "/responses 返回模型与选择不一致（选择 ";
inline constexpr char kResponsesOtherModelReturned[] = "，返回 ";

// The setup's own records in the data folder.
inline constexpr char kDataFolderFailed[] = "创建数据目录失败: ";
inline constexpr char kInstallStateCheckFailed[] = "校验Helmwise状态失败: ";
inline constexpr char kInstallStateWriteFailed[] = "写入Helmwise状态失败: ";
inline constexpr char kResponsesEvidenceRevokeFailed[] = "撤销旧 Responses 验证证据失败: ";
inline constexpr char kModelCatalogMakeFailed[] = "生成模型目录失败: ";
inline constexpr char kModelCatalogCheckFailed[] = "校验模型目录失败: ";
inline constexpr char kModelCatalogWriteFailed[] = "写入模型目录失败: ";

}  // namespace helmwise
