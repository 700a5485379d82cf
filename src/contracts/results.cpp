#include "contracts/results.h"

#include <cmath>

namespace helmwise {
using json::Value;

std::string to_compact_json(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

Value finite_or_null(double number) {
  return std::isfinite(number) ? Value(number) : Value(nullptr);
}

Value to_json_value(const ModelPriceV1& price) {
  Value v = Value::object();
  v["inputPerK"] = finite_or_null(price.inputPerK);
  v["outputPerK"] = finite_or_null(price.outputPerK);
  return v;
}

Value to_json_value(const ModelDiscoveryResult& result) {
  Value modalities = Value::object();
  for (const auto& [model, words] : result.modelInputModalities) modalities[model] = words;
  Value prices = Value::object();
  for (const auto& [model, price] : result.modelPrices) prices[model] = to_json_value(price);

  Value v = Value::object();
  v["gateway"] = result.gateway;
  v["models"] = result.models;
  v["modelInputModalities"] = std::move(modalities);
  v["modelPrices"] = std::move(prices);
  v["usedSavedKey"] = result.usedSavedKey;
  v["message"] = result.message;
  return v;
}

Value to_json_value(const RestoreResult& result) {
  Value v = Value::object();
  v["restoredFrom"] = result.restoredFrom;
  v["message"] = result.message;
  return v;
}

Value to_json_value(const DisconnectResult& result) {
  Value v = Value::object();
  v["changed"] = result.changed;
  v["message"] = result.message;
  return v;
}

Value to_json_value(const LifecycleStatus& status) {
  Value v = Value::object();
  v["schemaVersion"] = status.schemaVersion;
  v["helmwiseUninstallMode"] = status.helmwiseUninstallMode;
  v["helmwiseUninstallAvailable"] = status.helmwiseUninstallAvailable;
  v["managedConfigPresent"] = status.managedConfigPresent;
  v["helmwiseDataPresent"] = status.helmwiseDataPresent;
  v["officialAppInstalled"] = status.officialAppInstalled;
  v["officialAppTrusted"] = status.officialAppTrusted;
  v["dataRemovalBlocked"] = status.dataRemovalBlocked;
  v["defaultPreservesConfig"] = status.defaultPreservesConfig;
  v["defaultPreservesData"] = status.defaultPreservesData;
  v["defaultPreservesOfficialApp"] = status.defaultPreservesOfficialApp;
  return v;
}

Value to_json_value(const LifecyclePresence& presence) {
  Value v = Value::object();
  v["managedConfigPresent"] = presence.managedConfigPresent;
  v["helmwiseDataPresent"] = presence.helmwiseDataPresent;
  v["officialAppInstalled"] = presence.officialAppInstalled;
  return v;
}

Value to_json_value(const LifecycleActionResult& result) {
  Value v = Value::object();
  v["schemaVersion"] = result.schemaVersion;
  v["actionId"] = result.actionId;
  v["status"] = result.status;
  v["changed"] = result.changed;
  v["appExitRequested"] = result.appExitRequested;
  v["summary"] = result.summary;
  v["before"] = to_json_value(result.before);
  v["after"] = to_json_value(result.after);
  return v;
}

}  // namespace helmwise
