#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/strict_json.h"
#include "os/result.h"
#include "platform/session.h"

namespace helmwise {

// One plan of the platform's catalogue. A negative daily figure is
// unlimited; monthlyCredits 0 is a free plan.
struct PlatformPlanV1 {
  std::string id;
  std::string name;
  std::string description;
  std::int64_t dailyQuota = 0;
  std::int64_t dailyTokens = 0;
  std::int64_t monthlyCredits = 0;

  bool operator==(const PlatformPlanV1&) const = default;
};

// What an upgrade left: the new profile, the balance after it and the
// credits it took.
struct PlatformUpgradeResult {
  PlatformProfileV1 profile;
  std::int64_t balance = 0;
  std::int64_t charged = 0;

  bool operator==(const PlatformUpgradeResult&) const = default;
};

json::Value to_json_value(const PlatformPlanV1& plan);
json::Value to_json_value(const std::vector<PlatformPlanV1>& plans);
json::Value to_json_value(const PlatformUpgradeResult& result);

// The catalogue (GET /api/v1/plans, no login) in the platform's order. Each
// counter is read under its camelCase or its snake_case name, never both.
Result<std::vector<PlatformPlanV1>> list_platform_plans();

// Switches the logged-in user to `plan` (sent exactly as given) and stores
// the profile the platform returns with the same token; a failed store does
// not undo the upgrade.
Result<PlatformUpgradeResult> upgrade_platform_plan(const std::filesystem::path& state_dir,
                                                    const std::string& plan);

// The command's blocking body: the state folder first.
Result<PlatformUpgradeResult> platform_upgrade_plan_task(const std::string& plan);

}  // namespace helmwise
