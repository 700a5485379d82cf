#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "contracts/requests.h"
#include "diagnostics/readiness.h"
#include "ipc/event_sink.h"
#include "os/result.h"

namespace helmwise {

// One repair the page may offer; the four of them are fixed.
struct RepairAction {
  std::string id;
  std::string label;
  std::string description;
  bool requiresConfirmation = false;
  bool operator==(const RepairAction&) const = default;
};

// What can be done about an error code in the situation as it is now.
struct RepairPlan {
  std::uint8_t schemaVersion = 1;
  std::string state;  // "action_available", "manual_required", "not_needed"
  std::string title;
  std::string detail;
  std::optional<std::string> errorCode;  // the normalised code; none when empty
  std::optional<RepairAction> action;
  bool operator==(const RepairPlan&) const = default;
};

// The five words a run compares before and after its action.
struct StatusSnapshot {
  std::string overall;
  std::string appState;
  std::string routerState;
  std::string configState;
  std::string appearanceState;
  bool operator==(const StatusSnapshot&) const = default;
};

struct RepairRunResult {
  std::uint8_t schemaVersion = 1;
  std::string actionId;
  bool success = true;
  bool changed = false;
  std::string summary;
  StatusSnapshot before;
  StatusSnapshot after;
  bool operator==(const RepairRunResult&) const = default;
};

// The page's code trimmed; empty when longer than 64 bytes or when it holds
// anything but A-Z, 0-9 and "_" (lower case included).
std::string normalize_repair_error_code(std::string_view code);

// Pure: the plan for the overview, the code as the page sent it and the
// stored theme. The package problem outranks everything, a failed rollback
// blocks every other action.
RepairPlan repair_action_for_code(const SystemOverview& overview, std::string_view error_code,
                                  std::string_view selected_theme);

StatusSnapshot take_status_snapshot(const SystemOverview& overview,
                                    std::string_view selected_theme);

// The plan against a fresh status read and the stored appearance.
Result<RepairPlan> plan_repair(const RepairPlanRequest& request);

// Recomputes the plan and runs its action only when it is still the one the
// page was offered; progress lines go to `log` (recent log and events).
Result<RepairRunResult> perform_repair(ipc::EventSink& log, const RepairRunRequest& request);

// Checks the saved gateway, model and key again without touching Codex's
// settings; saves the Responses proof on success and withdraws it when the
// model is gone or the call fails.
Result<std::string> revalidate_router_action();

json::Value to_json_value(const RepairPlan& plan);
json::Value to_json_value(const RepairRunResult& result);

}  // namespace helmwise
