#pragma once

#include <optional>
#include <string>

#include "common/strict_json.h"
#include "os/result.h"

namespace helmwise {

// The structured arguments of the nine commands that take one. They hold what
// the page sent, untrimmed: the command bodies do the checking.

// `options` of start_setup.
struct SetupOptions {
  std::string gateway;
  std::string model;
  std::string key;
  bool noAuth = false;
  bool installChatgpt = true;

  bool operator==(const SetupOptions&) const = default;
};

// `request` of discover_models.
struct GatewayProbeRequest {
  std::string gateway;
  std::string key;
  bool useSavedKey = false;

  bool operator==(const GatewayProbeRequest&) const = default;
};

// `request` of export_diagnostics.
struct DiagnosticExportRequest {
  std::string supportId;
  std::string errorCode;
  std::string errorStage;
  std::string suggestedAction;

  bool operator==(const DiagnosticExportRequest&) const = default;
};

// `request` of get_repair_plan.
struct RepairPlanRequest {
  std::string errorCode;

  bool operator==(const RepairPlanRequest&) const = default;
};

// `request` of run_repair.
struct RepairRunRequest {
  std::string actionId;
  std::string errorCode;

  bool operator==(const RepairRunRequest&) const = default;
};

// `request` of run_lifecycle_action.
struct LifecycleActionRequest {
  std::string actionId;
  std::string confirmation;

  bool operator==(const LifecycleActionRequest&) const = default;
};

// `request` of import_theme_image.
struct ThemeImageRequest {
  std::string fileName;
  std::string mimeType;
  std::string dataUrl;

  bool operator==(const ThemeImageRequest&) const = default;
};

// `request` of platform_login.
struct PlatformLoginRequest {
  std::string email;
  std::string password;

  bool operator==(const PlatformLoginRequest&) const = default;
};

// `request` of platform_register.
struct PlatformRegisterRequest {
  std::string email;
  std::string name;
  std::string password;
  std::optional<std::string> referralCode;  // null and absent both mean none

  bool operator==(const PlatformRegisterRequest&) const = default;
};

// The record from the argument's own value (an object by name, an array by
// position); a failure is the bare reason ("invalid length 0, expected struct
// RepairRunRequest with 2 elements"). The command layer finds the value under
// its command's key and words the refusal. Defined for the nine records
// above.
template <class R>
Result<R> decode_request_value(const json::Value& value);

}  // namespace helmwise
