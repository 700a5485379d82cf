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
inline constexpr char kCodexConfigCheckFailed[] = "写入前校验 Codex 配置失败: ";
inline constexpr char kCodexConfigDirFailed[] = "创建 Codex 配置目录失败: ";
inline constexpr char kCodexConfigReadFailed[] = "读取 Codex 配置失败: ";

}  // namespace helmwise
