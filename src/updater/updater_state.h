#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/http.h"
#include "common/url.h"
#include "os/result.h"
#include "updater/update_status.h"

namespace helmwise {

// The updater's build settings as given, before any check.
struct UpdateSettings {
  std::string endpoint;
  std::string public_key;
  std::string channel;
  bool allow_loopback_http = false;
};

// This build's settings (the generated update_settings.h).
UpdateSettings build_update_settings();

// Accepted settings; present only when endpoint and key are both set and
// every check passed.
struct UpdaterConfig {
  Url endpoint;            // https, with a host, no user information
  std::string public_key;  // trimmed Base64 of a minisign public-key file
  std::string channel;     // "internal-test", "beta" or "stable"
  bool allow_loopback_http = false;
};

// The update a check found: what the download and the installation need.
struct UpdateRecord {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;  // RFC 3339, with the feed's own offset
  std::string download_url;
  std::string signature;  // Base64 of the minisign signature file
  HttpHeaders headers;    // the check's extra request headers, sent again by the download

  bool operator==(const UpdateRecord&) const = default;
};

// What the state lock guards. While the phase is "installing", `update` and
// `package` are empty: the installation holds them.
struct UpdaterInner {
  UpdateStatus status;
  std::optional<UpdateRecord> update;
  std::optional<std::string> package;  // signature-verified bytes
};

// The updater's one lock. An operation that ends by an exception while it
// holds the lock leaves the status half changed, so the lock is poisoned for
// the rest of the process and every later operation takes its poisoned path.
class UpdaterLock {
 public:
  UpdaterLock() = default;
  explicit UpdaterLock(UpdaterInner inner) : inner_(std::move(inner)) {}
  UpdaterLock(const UpdaterLock&) = delete;
  UpdaterLock& operator=(const UpdaterLock&) = delete;

  // fn(inner) under the lock, or none when the lock is poisoned.
  template <class F>
  std::optional<std::invoke_result_t<F, UpdaterInner&>> with(F&& fn) {
    std::lock_guard guard(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      return std::forward<F>(fn)(inner_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() {
    std::lock_guard guard(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  UpdaterInner inner_;
};

// The updater's managed state, built once at start-up. `config`,
// `config_error` and `receipt_path` are set before the state is handed to
// the application and only read afterwards; everything else lives in
// `inner`.
struct HelmwiseUpdaterState {
  std::optional<UpdaterConfig> config;
  std::optional<std::string> config_error;
  std::optional<std::filesystem::path> receipt_path;
  std::unique_ptr<UpdaterLock> inner = std::make_unique<UpdaterLock>();
};

// The state for `settings`, with the receipt under `roaming_folder` (none:
// no receipt path). Never fails: bad settings leave the updater not
// configured, with the reason as blocker. Built once at start, it also
// removes what a receipt write that a kill cut short left.
HelmwiseUpdaterState build_updater_state(
    const UpdateSettings& settings, const std::optional<std::filesystem::path>& roaming_folder);
// This build's settings and the user's roaming folder.
HelmwiseUpdaterState build_updater_state();

// After the updater could not be registered: not configured from now on,
// with `message` as the reason.
void mark_updater_unconfigured(HelmwiseUpdaterState& state, std::string_view message);

// Whether a package or feed address may be used: a host, no user
// information, https (or http to loopback when `allow_loopback_http`).
Status validate_update_url(const Url& url, bool allow_loopback_http);

// "127.0.0.1", "localhost" or "[::1]", exactly as a parsed URL gives them.
bool is_loopback_host(std::string_view host);

}  // namespace helmwise
