#include "contracts/guidance.h"

#include <array>
#include <string>

#include "helmwise/build_config.h"

namespace helmwise {
namespace {

struct Entry {
  std::string_view code;
  ErrorGuidance row;
};

constexpr std::size_t kCodeCount = 58;

// The platform's key prefix is a build setting, so this one message is put
// together once at first use.
std::string_view platform_token_message() {
  static const std::string text = std::string("平台未能确认当前 ") + build::kPlatformKeyPrefix +
                                  " token。请重新登录或向管理员重新签发。";
  return text;
}

const std::array<Entry, kCodeCount>& table() {
  // clang-format off
  static const std::array<Entry, kCodeCount> rows{{
      {"OPERATION_BUSY", {"另一项操作正在进行", "请等待当前安装、配置、修复或更新操作完成后再试。", true, "wait_for_operation"}},
      {"APP_NOT_INSTALLED", {"尚未安装 Codex", "请先通过Helmwise或 OpenAI 官方渠道安装 Codex。", true, "install_app"}},
      {"APP_INSTALL_FAILED", {"Codex 安装未完成", "官方安装流程未能完成，或安装后仍未检测到应用。", true, "retry_install"}},
      {"APP_PACKAGE_UNTRUSTED", {"Codex 安装来源无法验证", "检测到的安装包发布者、签名或来源不符合可信要求。", false, "open_diagnostics"}},
      {"APP_RESTART_REQUIRED", {"需要重启 Windows", "系统需要完成重启后才能继续安装或检测 Codex。", true, "restart_system"}},
      {"UNSUPPORTED_PLATFORM", {"当前平台暂不支持此操作", "请查看对应平台的官方安装说明。", false, "open_install_guide"}},
      {"ROUTER_URL_INVALID", {"服务地址格式不正确", "请填写以 http:// 或 https:// 开头的完整服务地址。", true, "edit_gateway"}},
      {"ROUTER_DNS_FAILED", {"服务地址无法解析", "请检查地址是否正确，或网络、DNS 设置。", true, "edit_gateway"}},
      {"ROUTER_CONNECTION_REFUSED", {"无法连接模型服务", "请确认服务已启动、地址和端口正确，并允许当前设备访问。", true, "check_router"}},
      {"ROUTER_TIMEOUT", {"模型服务响应超时", "服务暂时没有响应，请稍后重试或联系服务管理员。", true, "retry_router"}},
      {"ROUTER_TLS_FAILED", {"安全连接失败", "请检查服务证书、系统时间或企业 CA 设置。", true, "open_diagnostics"}},
      {"ROUTER_AUTH_FAILED", {"访问密钥无效", "服务可以连接，但拒绝了当前访问密钥。", true, "edit_key"}},
      {"ACCOUNT_AUTH_EXPIRED", {"Codex 登录状态已过期", "请在终端运行 codex login 重新登录后，再回到此页导入。", true, "run_codex_login"}},
      {"ACCOUNT_NOT_LOGGED_IN", {"未检测到 Codex 登录", "请先在终端运行 codex login，再回到此页导入。", true, "run_codex_login"}},
      {"ACCOUNT_API_KEY_MODE", {"当前是 API Key 登录方式", "API Key 登录没有可导入的账号配额信息。如需使用账号配额，请运行 codex login 改用账号登录。", true, "run_codex_login"}},
      {"PLATFORM_TOKEN_INVALID", {"平台访问密钥无效", platform_token_message(), true, "edit_key"}},
      {"ROUTER_VM_LOOPBACK", {"Windows ARM64 本机未检测到 Ollama", "127.0.0.1 只指向当前 Windows VM；请启动 Windows 内的 Ollama，或填写宿主机可访问地址。", true, "edit_gateway"}},
      {"ROUTER_LOCAL_SERVICE_MISSING", {"本机 Ollama 未启动", "请先安装并启动 Ollama；虚拟机内需要填写宿主机可访问地址。", true, "check_router"}},
      {"ROUTER_OLLAMA_HOST_UNREACHABLE", {"宿主机 Ollama 无法连接", "请确认 Ollama 已监听虚拟机可访问的接口，或启动 Parallels 专用桥接。", true, "edit_gateway"}},
      {"ROUTER_MODELS_INVALID", {"模型列表不兼容", "服务没有返回可用的模型列表（需兼容 OpenAI 接口）。", true, "check_router"}},
      {"ROUTER_MODEL_UNAVAILABLE", {"所选模型不可用", "请重新测试连接，并选择当前可用的模型。", true, "select_model"}},
      {"ROUTER_RESPONSES_UNSUPPORTED", {"模型服务接口不兼容", "服务无法完成测试请求，请检查兼容模式或联系服务管理员。", true, "check_router"}},
      {"PROXY_AUTH_REQUIRED", {"企业代理需要认证", "当前网络代理拒绝了未认证请求，请配置代理凭据后重试。", true, "configure_proxy"}},
      {"CONFIG_PERMISSION_DENIED", {"无法写入 Codex 设置", "当前用户没有所需文件权限，请修复权限后重试。", true, "repair_permissions"}},
      {"CONFIG_PARSE_FAILED", {"现有 Codex 设置无法读取", "配置文件格式异常，请先导出诊断或恢复备份。", true, "restore_config"}},
      {"CONFIG_OVERRIDDEN", {"Codex 设置被更高优先级覆盖", "项目或管理员设置覆盖了当前用户设置，请查看实际生效来源。", true, "show_effective_source"}},
      {"CONFIG_VERIFY_FAILED", {"Codex 设置检查未通过", "写入结果没有通过检查，请恢复设置后重试。", true, "restore_config"}},
      {"ROLLBACK_FAILED", {"设置自动恢复失败", "请停止继续修改并联系支持人员处理现有文件和备份。", false, "contact_support"}},
      {"SECRET_STORE_FAILED", {"访问密钥无法安全保存", "系统凭据存储不可用，请修复后重试。", true, "open_diagnostics"}},
      {"DIAGNOSTIC_EXPORT_FAILED", {"诊断包无法保存", "Helmwise无法把诊断包写入系统下载目录，请检查磁盘空间和目录权限后重试。", true, "retry_diagnostics"}},
      {"REPAIR_NOT_AVAILABLE", {"当前不需要执行这项修复", "系统状态已经变化，请重新检查并使用最新建议。", true, "refresh_repair_plan"}},
      {"REPAIR_PLAN_STALE", {"修复方案已更新", "执行前复核发现系统状态已经变化，请重新检查后再继续。", true, "refresh_repair_plan"}},
      {"REPAIR_PLAN_FAILED", {"暂时无法生成修复方案", "Helmwise无法完整读取当前状态，请重新检查或导出诊断包。", true, "retry_repair_plan"}},
      {"REPAIR_EXECUTION_FAILED", {"修复未能完成", "系统状态没有确认恢复，请重新检查并在仍失败时导出诊断包。", true, "retry_repair"}},
      {"LIFECYCLE_ACTION_INVALID", {"无法识别这项应用与数据操作", "操作请求无效，Helmwise没有修改任何应用或数据。", false, "refresh_lifecycle_status"}},
      {"LIFECYCLE_CONFIRMATION_REQUIRED", {"需要重新确认", "该操作会修改设置、数据或Helmwise安装，请阅读影响后再次确认。", true, "confirm_lifecycle_action"}},
      {"LIFECYCLE_DATA_IN_USE", {"Helmwise数据仍被 Codex 设置使用", "请先恢复Helmwise修改前的 Codex 设置，再删除Helmwise运行数据。", true, "restore_pre_helmwise_config"}},
      {"HELMWISE_UNINSTALLER_MISSING", {"未找到Helmwise卸载入口", "当前可能是开发版或安装不完整，请通过系统应用管理卸载或修复安装。", true, "open_system_apps"}},
      {"LIFECYCLE_STATUS_FAILED", {"无法读取应用与数据状态", "Helmwise没有执行修改，请重新检查或导出诊断包。", true, "retry_lifecycle_status"}},
      {"LIFECYCLE_ACTION_FAILED", {"应用与数据操作未完成", "Helmwise未确认目标状态，请重新检查并在仍失败时导出诊断包。", true, "retry_lifecycle_action"}},
      {"APPEARANCE_UNSUPPORTED", {"当前环境不支持主题功能", "此平台、Codex 版本或主题类型暂时无法使用。", false, "open_diagnostics"}},
      {"APPEARANCE_IMAGE_INVALID", {"主题图片无法使用", "请选择符合尺寸和格式要求的 PNG、JPEG 或 WebP 图片。", true, "choose_image"}},
      {"APPEARANCE_GALLERY_UNAVAILABLE", {"在线主题库暂时不可用", "请检查网络或代理设置，稍后重新加载主题库。", true, "retry_gallery"}},
      {"APPEARANCE_PACKAGE_INVALID", {"主题包未通过安全校验", "下载内容不完整或不符合安全要求，已停止应用。", true, "retry_gallery"}},
      {"APPEARANCE_STORAGE_FAILED", {"主题文件无法保存", "Helmwise无法写入本地主题目录，请检查文件权限后重试。", true, "repair_permissions"}},
      {"APPEARANCE_STATE_FAILED", {"主题状态无法读取", "本地主题状态暂时不可用，请重新打开外观页面。", true, "retry_appearance"}},
      {"APPEARANCE_APPLY_FAILED", {"主题未能应用", "Codex 未完成主题启动或页面注入，请恢复官方外观后重试。", true, "retry_appearance"}},
      {"UPDATE_BUSY", {"更新操作正在进行", "请等待当前更新步骤完成，或先完成正在运行的安装和配置任务。", true, "wait_for_update"}},
      {"UPDATE_CHECK_FAILED", {"无法检查Helmwise更新", "更新服务暂时不可用，请检查网络、代理或稍后重试。", true, "retry_update_check"}},
      {"UPDATE_NOT_AVAILABLE", {"没有可下载的Helmwise更新", "请先重新检查更新，再下载可用版本。", true, "check_for_update"}},
      {"UPDATE_NOT_CONFIGURED", {"当前版本尚未启用更新服务", "此构建没有受信任的更新地址和公钥，不会下载或安装任何内容。", false, "open_diagnostics"}},
      {"UPDATE_NOT_DOWNLOADED", {"Helmwise更新尚未准备好", "请先完成下载和签名验证，再开始安装。", true, "download_update"}},
      {"UPDATE_DOWNLOAD_FAILED", {"Helmwise更新下载失败", "当前版本未被替换，请检查网络后重新下载。", true, "retry_update_download"}},
      {"UPDATE_INSTALL_FAILED", {"Helmwise更新安装失败", "当前可运行版本未确认被替换，请重新打开Helmwise并检查更新状态。", true, "retry_update_install"}},
      {"UPDATE_RECEIPT_FAILED", {"无法记录Helmwise更新状态", "为避免无法判断更新结果，Helmwise已停止安装。请检查磁盘空间和文件权限。", true, "open_diagnostics"}},
      {"UPDATE_SIGNATURE_INVALID", {"Helmwise更新未通过签名验证", "下载内容的签名无效，Helmwise已阻止安装。请导出诊断并联系支持人员。", false, "export_diagnostics"}},
      {"UPDATE_STATE_UNAVAILABLE", {"Helmwise更新状态不可用", "请重新启动Helmwise后再检查更新。", true, "restart_helmwise"}},
      {"DIAGNOSTIC_SECRET_DETECTED", {"诊断包已停止导出", "二次安全检查发现疑似密钥或用户路径，请清理相关日志后重试。", true, "retry_diagnostics"}},
  }};
  // clang-format on
  return rows;
}

const std::array<std::string_view, kCodeCount>& codes() {
  static const std::array<std::string_view, kCodeCount> list = [] {
    std::array<std::string_view, kCodeCount> out{};
    for (std::size_t i = 0; i < kCodeCount; ++i) out[i] = table()[i].code;
    return out;
  }();
  return list;
}

}  // namespace

const ErrorGuidance& fallback_error_guidance() {
  static constexpr ErrorGuidance row{
      "操作未完成", "Helmwise遇到未分类错误，请重试并在仍失败时导出诊断。", true, "retry"};
  return row;
}

const ErrorGuidance& error_guidance(std::string_view code) {
  for (const Entry& e : table()) {
    if (e.code == code) return e.row;
  }
  return fallback_error_guidance();
}

std::span<const std::string_view> error_guidance_codes() { return codes(); }

namespace {

// The Codex CLI road's own texts under their codes, with what the user is
// told in place of the code's row (an empty title keeps the row's).
struct OwnWords {
  std::string_view code;
  std::string_view text;
  std::string_view title;
  std::string_view message;
};

const OwnWords* own_words(std::string_view code, std::string_view text) {
  static constexpr OwnWords kOwnWords[] = {
      {"APP_NOT_INSTALLED", kCodexCliMissingText, {}, kCodexCliInstallGuidance},
      {"UNSUPPORTED_PLATFORM", kNoTerminalText, kNoTerminalTitle, kNoTerminalGuidance},
  };
  for (const OwnWords& w : kOwnWords) {
    if (w.code == code && text.find(w.text) != std::string_view::npos) return &w;
  }
  return nullptr;
}

}  // namespace

std::string_view guidance_message(std::string_view code, std::string_view text) {
  const OwnWords* own = own_words(code, text);
  return own ? own->message : error_guidance(code).message;
}

std::string_view guidance_title(std::string_view code, std::string_view text) {
  const OwnWords* own = own_words(code, text);
  return own && !own->title.empty() ? own->title : error_guidance(code).title;
}

}  // namespace helmwise
