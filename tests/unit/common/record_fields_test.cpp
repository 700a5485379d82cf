// The key order of every record written from a field list. The declared
// order is the wire order, so a field moved or added in a list shows here;
// a field declared twice in a list does not compile.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/record_fields.h"
#include "contracts/error_contract.h"
#include "contracts/results.h"
#include "contracts/run_records.h"

namespace helmwise {
namespace {

struct Written {
  const char* record;
  json::Value value;
  std::vector<std::string> keys;
};

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [key, _] : v.items()) out.push_back(key);
  return out;
}

std::vector<Written> written_records() {
  return {
      {"ErrorContract",
       to_json_value(ErrorContract{}),
       {"schemaVersion", "code", "stage", "title", "message", "recoverable", "suggestedAction",
        "supportId", "technical"}},
      {"StageEvent",
       to_json_value(StageEvent{}),
       {"schemaVersion", "operationId", "stage", "label", "status", "message", "current", "total",
        "cancellable", "recoverable", "details"}},
      {"OperationResult",
       to_json_value(OperationResult{}),
       {"schemaVersion", "operationId", "success", "code", "summary", "stages", "error"}},
      {"ModelPriceV1", to_json_value(ModelPriceV1{}), {"inputPerK", "outputPerK"}},
      {"ModelDiscoveryResult",
       to_json_value(ModelDiscoveryResult{}),
       {"gateway", "models", "modelInputModalities", "modelPrices", "usedSavedKey", "message"}},
      {"RestoreResult", to_json_value(RestoreResult{}), {"restoredFrom", "message"}},
      {"DisconnectResult", to_json_value(DisconnectResult{}), {"changed", "message"}},
      {"LifecycleStatus",
       to_json_value(LifecycleStatus{}),
       {"schemaVersion", "helmwiseUninstallMode", "helmwiseUninstallAvailable",
        "managedConfigPresent", "helmwiseDataPresent", "officialAppInstalled", "officialAppTrusted",
        "dataRemovalBlocked", "defaultPreservesConfig", "defaultPreservesData",
        "defaultPreservesOfficialApp"}},
      {"LifecyclePresence",
       to_json_value(LifecyclePresence{}),
       {"managedConfigPresent", "helmwiseDataPresent", "officialAppInstalled"}},
      {"LifecycleActionResult",
       to_json_value(LifecycleActionResult{}),
       {"schemaVersion", "actionId", "status", "changed", "appExitRequested", "summary", "before",
        "after"}},
  };
}

TEST(RecordFields, EveryRecordWritesItsKeysInTheirWireOrder) {
  for (const Written& w : written_records()) {
    EXPECT_EQ(keys_of(w.value), w.keys) << w.record;
  }
}

}  // namespace
}  // namespace helmwise
