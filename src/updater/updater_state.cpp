#include "updater/updater_state.h"

#include "common/utf8.h"
#include "contracts/guidance.h"
#include "helmwise/build_config.h"
#include "helmwise/update_settings.h"
#include "os/fs.h"
#include "updater/failure_texts.h"
#include "updater/update_receipt.h"

namespace helmwise {
namespace {

constexpr std::size_t kMaxEndpointBytes = 2048;
constexpr std::size_t kMaxPublicKeyBytes = 4096;

std::string trimmed(std::string_view text) {
  // The settings come from the build; bytes that are not UTF-8 are kept as
  // they are rather than trimmed by a guess.
  if (!is_valid_utf8(text)) return std::string(text);
  return std::string(trim_unicode(text));
}

// The first failed check of both-set settings, in the fixed order.
Result<UpdaterConfig> accept_settings(const std::string& endpoint, const std::string& key,
                                      const std::string& channel, bool allow_loopback_http) {
  if (endpoint.size() > kMaxEndpointBytes) return failure(kUpdateEndpointTooLong);
  auto url = parse_url(endpoint);
  if (!url) return failure(kUpdateEndpointMalformed);
  // The feed itself is always https, whatever the loopback flag says.
  if (!validate_update_url(*url, false)) return failure(kUpdateEndpointNotHttps);
  if (key.empty() || key.size() > kMaxPublicKeyBytes) return failure(kUpdatePublicKeyInvalid);
  if (channel != "internal-test" && channel != "beta" && channel != "stable") {
    return failure(kUpdateChannelUnknown);
  }
  return UpdaterConfig{std::move(*url), key, channel, allow_loopback_http};
}

UpdateStatus initial_status(const HelmwiseUpdaterState& state, std::string_view channel) {
  UpdateStatus status;
  const bool configured = state.config.has_value();
  status.phase = configured ? UpdatePhase::idle : UpdatePhase::not_configured;
  status.currentVersion = build::kVersion;
  status.channel = configured ? std::string(channel) : std::string(kDefaultUpdateChannel);
  status.platform = kUpdatePlatform;
  status.architecture = kUpdateArchitecture;
  status.configured = configured;
  status.canCheck = configured;
  if (!configured) {
    status.blockerCode = std::string(error_code_name(ErrorCode::UPDATE_NOT_CONFIGURED));
    status.blockerMessage = state.config_error.value_or("当前构建未配置更新服务。");
  }
  return status;
}

}  // namespace

UpdateSettings build_update_settings() {
  return UpdateSettings{build::kUpdateEndpoint, build::kUpdatePublicKey, build::kUpdateChannel,
                        build::kUpdateAllowLoopbackHttp};
}

HelmwiseUpdaterState build_updater_state(
    const UpdateSettings& settings, const std::optional<std::filesystem::path>& roaming_folder) {
  HelmwiseUpdaterState state;
  const std::string endpoint = trimmed(settings.endpoint);
  const std::string key = trimmed(settings.public_key);
  std::string channel = trimmed(settings.channel);
  if (channel.empty()) channel = kDefaultUpdateChannel;

  if (!endpoint.empty() && !key.empty()) {
    auto accepted = accept_settings(endpoint, key, channel, settings.allow_loopback_http);
    if (accepted) {
      state.config = std::move(*accepted);
    } else {
      state.config_error = std::move(accepted).error();
    }
  } else if (!endpoint.empty() || !key.empty()) {
    state.config_error = kUpdateSettingsHalfSet;
  }

  if (roaming_folder) {
    state.receipt_path = *roaming_folder / build::kBundleId / "updates" / "update-state.json";
  }

  UpdaterInner inner;
  inner.status = initial_status(state, channel);
  if (state.receipt_path) {
    // Built once at start: what a receipt write that a kill cut short left
    // goes now.
    (void)remove_leftover_receipt_temp_files(*state.receipt_path);
    // A receipt that cannot be read only costs the "last update" line; the
    // health confirmation reports it when it matters.
    auto loaded = load_update_receipt(*state.receipt_path);
    if (loaded && loaded->has_value()) inner.status.lastUpdate = summarize_update_receipt(**loaded);
  }
  state.inner = std::make_unique<UpdaterLock>(std::move(inner));
  return state;
}

HelmwiseUpdaterState build_updater_state() {
  auto roaming = os::roaming_data_dir();
  std::optional<std::filesystem::path> folder;
  if (roaming) folder = std::move(*roaming);
  return build_updater_state(build_update_settings(), folder);
}

void mark_updater_unconfigured(HelmwiseUpdaterState& state, std::string_view message) {
  state.config.reset();
  state.config_error = std::string(message);
  (void)state.inner->with([&](UpdaterInner& inner) {
    UpdateStatus& s = inner.status;
    s.phase = UpdatePhase::not_configured;
    s.configured = false;
    s.canCheck = false;
    s.canDownload = false;
    s.canInstall = false;
    s.blockerCode = std::string(error_code_name(ErrorCode::UPDATE_NOT_CONFIGURED));
    s.blockerMessage = std::string(message);
    return true;
  });
}

Status validate_update_url(const Url& url, bool allow_loopback_http) {
  if (url.host.empty() || !url.username.empty() || !url.password.empty()) {
    return failure(kUpdateDownloadUrlInvalid);
  }
  if (url.scheme == "https") return {};
  if (url.scheme == "http" && allow_loopback_http && is_loopback_host(url.host)) return {};
  return failure(kUpdateDownloadUrlNotHttps);
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace helmwise
