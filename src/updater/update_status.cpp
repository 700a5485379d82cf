#include "updater/update_status.h"

#include "common/record_fields.h"
#include "contracts/guidance.h"
#include "contracts/results.h"
#include "helmwise/build_config.h"

namespace helmwise {
const char* to_string(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::not_configured:
      return "not_configured";
    case UpdatePhase::idle:
      return "idle";
    case UpdatePhase::checking:
      return "checking";
    case UpdatePhase::up_to_date:
      return "up_to_date";
    case UpdatePhase::available:
      return "available";
    case UpdatePhase::downloading:
      return "downloading";
    case UpdatePhase::ready_to_install:
      return "ready_to_install";
    case UpdatePhase::installing:
      return "installing";
    case UpdatePhase::restart_required:
      return "restart_required";
    case UpdatePhase::failed:
      return "failed";
  }
  return "failed";
}

const char* to_string(UpdateVerification verification) {
  switch (verification) {
    case UpdateVerification::not_started:
      return "not_started";
    case UpdateVerification::verified:
      return "verified";
    case UpdateVerification::failed:
      return "failed";
  }
  return "not_started";
}

bool is_busy_phase(UpdatePhase phase) {
  return phase == UpdatePhase::checking || phase == UpdatePhase::downloading ||
         phase == UpdatePhase::installing;
}

UpdateStatus unavailable_update_status(std::string message) {
  UpdateStatus status;
  status.phase = UpdatePhase::failed;
  status.currentVersion = build::kVersion;
  status.channel = kDefaultUpdateChannel;
  status.platform = kUpdatePlatform;
  status.architecture = kUpdateArchitecture;
  status.blockerCode = std::string(error_code_name(ErrorCode::UPDATE_STATE_UNAVAILABLE));
  status.blockerMessage = std::move(message);
  return status;
}

namespace {
constexpr auto kUpdateReceiptSummaryFields = json::record(
    "UpdateReceiptSummary", json::field("fromVersion", &UpdateReceiptSummary::fromVersion),
    json::field("toVersion", &UpdateReceiptSummary::toVersion),
    json::field("status", &UpdateReceiptSummary::status),
    json::field("startedAt", &UpdateReceiptSummary::startedAt),
    json::field("completedAt", &UpdateReceiptSummary::completedAt));
}  // namespace

json::Value to_json_value(const UpdateReceiptSummary& summary) {
  return json::write(summary, kUpdateReceiptSummaryFields);
}

namespace {
// The phase and the verification are written as their words.
constexpr auto kUpdateStatusFields =
    json::record("UpdateStatus", json::field("schemaVersion", &UpdateStatus::schemaVersion),
                 json::field("phase", &UpdateStatus::phase,
                             [](const UpdatePhase& w) { return json::Value(to_string(w)); }),
                 json::field("currentVersion", &UpdateStatus::currentVersion),
                 json::field("channel", &UpdateStatus::channel),
                 json::field("platform", &UpdateStatus::platform),
                 json::field("architecture", &UpdateStatus::architecture),
                 json::field("configured", &UpdateStatus::configured),
                 json::field("availableVersion", &UpdateStatus::availableVersion),
                 json::field("releaseNotes", &UpdateStatus::releaseNotes),
                 json::field("publishedAt", &UpdateStatus::publishedAt),
                 json::field("checkedAt", &UpdateStatus::checkedAt),
                 json::field("downloadedBytes", &UpdateStatus::downloadedBytes),
                 json::field("totalBytes", &UpdateStatus::totalBytes),
                 json::field("progressPercent", &UpdateStatus::progressPercent),
                 json::field("verification", &UpdateStatus::verification,
                             [](const UpdateVerification& w) { return json::Value(to_string(w)); }),
                 json::field("canCheck", &UpdateStatus::canCheck),
                 json::field("canDownload", &UpdateStatus::canDownload),
                 json::field("canInstall", &UpdateStatus::canInstall),
                 json::field("requiresRestart", &UpdateStatus::requiresRestart),
                 json::field("blockerCode", &UpdateStatus::blockerCode),
                 json::field("blockerMessage", &UpdateStatus::blockerMessage),
                 json::field("lastUpdate", &UpdateStatus::lastUpdate));
}  // namespace

json::Value to_json_value(const UpdateStatus& s) { return json::write(s, kUpdateStatusFields); }

std::string write_update_status(const UpdateStatus& status) {
  return to_compact_json(to_json_value(status));
}

}  // namespace helmwise
