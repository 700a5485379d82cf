/*
 * Turns the records that answer commands into JSON for the page. For each record a constexpr table
 * lists keys and member pointers in output order, and the matching to_json_value overload passes
 * record and table to json::write. The resulting value can then be made into text by
 * to_compact_json. The quoted keys are what the page reads, so changing one changes the page's
 * contract even when the member keeps its name. No state is kept between calls.
 */
#include "contracts/results.h"

#include <cmath>

#include "common/record_fields.h"

namespace helmwise {
using json::Value;

std::string to_compact_json(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// JSON has no notation for NaN or infinity. Making the null here means that code which inspects
// the value before it becomes text sees null too: 0.5 stays 0.5, infinity becomes null.
Value finite_or_null(double number) {
  return std::isfinite(number) ? Value(number) : Value(nullptr);
}

namespace {
using json::field;

// Each price has its own converter, so one unusable number leaves the other intact: inputPerK NaN
// with outputPerK 2 gives null and 2.0.
constexpr auto kModelPriceFields = json::record(
    "ModelPriceV1",
    field("inputPerK", &ModelPriceV1::inputPerK, [](const double& n) { return finite_or_null(n); }),
    field("outputPerK", &ModelPriceV1::outputPerK,
          [](const double& n) { return finite_or_null(n); }));

// models is a vector and keeps the order it was filled in, while the two maps are sorted by id:
// ids added as b, a stay b, a in models but come as a, b in the maps.
constexpr auto kModelDiscoveryFields =
    json::record("ModelDiscoveryResult", field("gateway", &ModelDiscoveryResult::gateway),
                 field("models", &ModelDiscoveryResult::models),
                 field("modelInputModalities", &ModelDiscoveryResult::modelInputModalities),
                 field("modelPrices", &ModelDiscoveryResult::modelPrices),
                 field("usedSavedKey", &ModelDiscoveryResult::usedSavedKey),
                 field("message", &ModelDiscoveryResult::message));

constexpr auto kRestoreFields =
    json::record("RestoreResult", field("restoredFrom", &RestoreResult::restoredFrom),
                 field("message", &RestoreResult::message));

constexpr auto kDisconnectFields =
    json::record("DisconnectResult", field("changed", &DisconnectResult::changed),
                 field("message", &DisconnectResult::message));

// The flags are written as held. Nothing here derives dataRemovalBlocked from
// managedConfigPresent, so whoever fills the record must keep the two equal.
constexpr auto kLifecycleStatusFields = json::record(
    "LifecycleStatus", field("schemaVersion", &LifecycleStatus::schemaVersion),
    field("helmwiseUninstallMode", &LifecycleStatus::helmwiseUninstallMode),
    field("helmwiseUninstallAvailable", &LifecycleStatus::helmwiseUninstallAvailable),
    field("managedConfigPresent", &LifecycleStatus::managedConfigPresent),
    field("preHelmwiseConfigRestorable", &LifecycleStatus::preHelmwiseConfigRestorable),
    field("helmwiseDataPresent", &LifecycleStatus::helmwiseDataPresent),
    field("officialAppInstalled", &LifecycleStatus::officialAppInstalled),
    field("officialAppTrusted", &LifecycleStatus::officialAppTrusted),
    field("dataRemovalBlocked", &LifecycleStatus::dataRemovalBlocked),
    field("defaultPreservesConfig", &LifecycleStatus::defaultPreservesConfig),
    field("defaultPreservesData", &LifecycleStatus::defaultPreservesData),
    field("defaultPreservesOfficialApp", &LifecycleStatus::defaultPreservesOfficialApp));

constexpr auto kLifecyclePresenceFields = json::record(
    "LifecyclePresence", field("managedConfigPresent", &LifecyclePresence::managedConfigPresent),
    field("helmwiseDataPresent", &LifecyclePresence::helmwiseDataPresent),
    field("officialAppInstalled", &LifecyclePresence::officialAppInstalled));

// before and after share one type, so they carry the same three facts and can be compared key by
// key.
constexpr auto kLifecycleActionFields = json::record(
    "LifecycleActionResult", field("schemaVersion", &LifecycleActionResult::schemaVersion),
    field("actionId", &LifecycleActionResult::actionId),
    field("status", &LifecycleActionResult::status),
    field("changed", &LifecycleActionResult::changed),
    field("appExitRequested", &LifecycleActionResult::appExitRequested),
    field("summary", &LifecycleActionResult::summary),
    field("before", &LifecycleActionResult::before), field("after", &LifecycleActionResult::after));
}  // namespace

// A table holds pointers to the members of its own record, so pairing a record with another
// record's table does not compile. The same holds for the overloads below.
Value to_json_value(const ModelPriceV1& price) { return json::write(price, kModelPriceFields); }

Value to_json_value(const ModelDiscoveryResult& result) {
  return json::write(result, kModelDiscoveryFields);
}

Value to_json_value(const RestoreResult& result) { return json::write(result, kRestoreFields); }

Value to_json_value(const DisconnectResult& result) {
  return json::write(result, kDisconnectFields);
}

Value to_json_value(const LifecycleStatus& status) {
  return json::write(status, kLifecycleStatusFields);
}

Value to_json_value(const LifecyclePresence& presence) {
  return json::write(presence, kLifecyclePresenceFields);
}

Value to_json_value(const LifecycleActionResult& result) {
  return json::write(result, kLifecycleActionFields);
}

}  // namespace helmwise
