#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/strict_json.h"
#include "contracts/run_records.h"

namespace helmwise {

// ---- Writer helpers shared by every record sent to the page ---------------

// A record's JSON value as compact text (no white space). Invalid UTF-8 in
// any string or key becomes U+FFFD: a finished command is never failed over
// the encoding of its answer, so this never throws.
std::string to_compact_json(const json::Value& value);

// A number as the page reads it: a value that is not finite (NaN, infinity)
// is null.
json::Value finite_or_null(double number);

// ---- Result records --------------------------------------------------------

// The price of one model per thousand tokens, in the platform's credits.
struct ModelPriceV1 {
  double inputPerK = 0;
  double outputPerK = 0;

  bool operator==(const ModelPriceV1&) const = default;
};

// Reply of discover_models.
struct ModelDiscoveryResult {
  std::string gateway;
  std::vector<std::string> models;
  // Keyed by model id; std::map keeps ascending byte order.
  std::map<std::string, std::vector<std::string>> modelInputModalities;
  std::map<std::string, ModelPriceV1> modelPrices;
  bool usedSavedKey = false;
  std::string message;

  bool operator==(const ModelDiscoveryResult&) const = default;
};

// Reply of restore_codex_config.
struct RestoreResult {
  std::string restoredFrom;
  std::string message;

  bool operator==(const RestoreResult&) const = default;
};

// Reply of disconnect_router.
struct DisconnectResult {
  bool changed = false;
  std::string message;

  bool operator==(const DisconnectResult&) const = default;
};

// Reply of get_lifecycle_status.
struct LifecycleStatus {
  std::uint8_t schemaVersion = 1;
  std::string helmwiseUninstallMode;  // "nsis" or "unavailable"
  bool helmwiseUninstallAvailable = false;
  bool managedConfigPresent = false;
  // The lifecycle restore would change config.toml: Helmwise's content is
  // there, or the user's own values can be given back after a disconnect.
  bool preHelmwiseConfigRestorable = false;
  bool helmwiseDataPresent = false;
  bool officialAppInstalled = false;
  bool officialAppTrusted = false;
  bool dataRemovalBlocked = false;  // equal to managedConfigPresent
  bool defaultPreservesConfig = true;
  bool defaultPreservesData = true;
  bool defaultPreservesOfficialApp = true;

  bool operator==(const LifecycleStatus&) const = default;
};

// The presence facts a lifecycle action reports before and after it ran.
struct LifecyclePresence {
  bool managedConfigPresent = false;
  bool helmwiseDataPresent = false;
  bool officialAppInstalled = false;

  bool operator==(const LifecyclePresence&) const = default;
};

// Reply of run_lifecycle_action.
struct LifecycleActionResult {
  std::uint8_t schemaVersion = 1;
  std::string actionId;
  std::string status;  // "handoff_started", "completed" or "not_needed"
  bool changed = false;
  bool appExitRequested = false;
  std::string summary;
  LifecyclePresence before;
  LifecyclePresence after;

  bool operator==(const LifecycleActionResult&) const = default;
};

// Each record's JSON value: every key present, in the record's order.
json::Value to_json_value(const ModelPriceV1& price);
json::Value to_json_value(const ModelDiscoveryResult& result);
json::Value to_json_value(const RestoreResult& result);
json::Value to_json_value(const DisconnectResult& result);
json::Value to_json_value(const LifecycleStatus& status);
json::Value to_json_value(const LifecyclePresence& presence);
json::Value to_json_value(const LifecycleActionResult& result);

}  // namespace helmwise
