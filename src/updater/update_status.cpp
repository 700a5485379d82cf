#include "updater/update_status.h"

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
  status.blockerCode = "UPDATE_STATE_UNAVAILABLE";
  status.blockerMessage = std::move(message);
  return status;
}

json::Value to_json_value(const UpdateReceiptSummary& summary) {
  json::Value v = json::Value::object();
  v["fromVersion"] = summary.fromVersion;
  v["toVersion"] = summary.toVersion;
  v["status"] = summary.status;
  v["startedAt"] = summary.startedAt;
  v["completedAt"] = json::or_null(summary.completedAt);
  return v;
}

json::Value to_json_value(const UpdateStatus& s) {
  json::Value v = json::Value::object();
  v["schemaVersion"] = s.schemaVersion;
  v["phase"] = to_string(s.phase);
  v["currentVersion"] = s.currentVersion;
  v["channel"] = s.channel;
  v["platform"] = s.platform;
  v["architecture"] = s.architecture;
  v["configured"] = s.configured;
  v["availableVersion"] = json::or_null(s.availableVersion);
  v["releaseNotes"] = json::or_null(s.releaseNotes);
  v["publishedAt"] = json::or_null(s.publishedAt);
  v["checkedAt"] = json::or_null(s.checkedAt);
  v["downloadedBytes"] = s.downloadedBytes;
  v["totalBytes"] = json::or_null(s.totalBytes);
  v["progressPercent"] = json::or_null(s.progressPercent);
  v["verification"] = to_string(s.verification);
  v["canCheck"] = s.canCheck;
  v["canDownload"] = s.canDownload;
  v["canInstall"] = s.canInstall;
  v["requiresRestart"] = s.requiresRestart;
  v["blockerCode"] = json::or_null(s.blockerCode);
  v["blockerMessage"] = json::or_null(s.blockerMessage);
  v["lastUpdate"] = json::or_null(s.lastUpdate);
  return v;
}

std::string write_update_status(const UpdateStatus& status) {
  return to_compact_json(to_json_value(status));
}

}  // namespace helmwise
