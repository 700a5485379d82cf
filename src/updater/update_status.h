#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"

namespace helmwise {

// Where the updater stands; written as these snake-case names.
enum class UpdatePhase {
  not_configured,
  idle,
  checking,
  up_to_date,
  available,
  downloading,
  ready_to_install,
  installing,
  restart_required,
  failed,
};

// What the signature check made of the downloaded package.
enum class UpdateVerification { not_started, verified, failed };

const char* to_string(UpdatePhase phase);
const char* to_string(UpdateVerification verification);

// checking, downloading and installing: an update operation is under way.
bool is_busy_phase(UpdatePhase phase);

// The receipt as the status shows it: a copy taken when it was stored.
struct UpdateReceiptSummary {
  std::string fromVersion;
  std::string toVersion;
  std::string status;
  std::string startedAt;
  std::optional<std::string> completedAt;

  bool operator==(const UpdateReceiptSummary&) const = default;
};

// The one record the page reads about self-update; fields in the order they
// are written, every key always present.
struct UpdateStatus {
  std::uint8_t schemaVersion = 1;
  UpdatePhase phase = UpdatePhase::idle;
  std::string currentVersion;
  std::string channel;
  std::string platform;
  std::string architecture;
  bool configured = false;
  std::optional<std::string> availableVersion;
  std::optional<std::string> releaseNotes;
  std::optional<std::string> publishedAt;
  std::optional<std::string> checkedAt;
  std::uint64_t downloadedBytes = 0;
  std::optional<std::uint64_t> totalBytes;
  std::optional<std::uint8_t> progressPercent;
  UpdateVerification verification = UpdateVerification::not_started;
  bool canCheck = false;
  bool canDownload = false;
  bool canInstall = false;
  bool requiresRestart = false;
  std::optional<std::string> blockerCode;
  std::optional<std::string> blockerMessage;
  std::optional<UpdateReceiptSummary> lastUpdate;

  bool operator==(const UpdateStatus&) const = default;
};

// The target the updater serves. Constants of the build, never detected:
// the release feed and its packages are keyed by them.
inline constexpr std::string_view kUpdatePlatform = "windows";
inline constexpr std::string_view kUpdateArchitecture = "x86_64";
inline constexpr std::string_view kDefaultUpdateChannel = "internal-test";

// The status a poisoned state lock gives: failed, not configured, with
// `message` as blocker. Built without the lock.
UpdateStatus unavailable_update_status(std::string message);

json::Value to_json_value(const UpdateReceiptSummary& summary);
json::Value to_json_value(const UpdateStatus& status);
// The compact JSON text every updater command resolves with and the event
// carries; invalid UTF-8 becomes U+FFFD, never an exception.
std::string write_update_status(const UpdateStatus& status);

}  // namespace helmwise
