#include "contracts/run_records.h"

#include <array>
#include <utility>

#include "helmwise/setup_stages.h"

namespace helmwise {
using json::Value;
namespace {

static_assert(build::kSetupStages.size() == static_cast<std::size_t>(SetupStageId::Rollback) + 1,
              "one row of the stage table for each stage");

// Indexed by StageStatus.
constexpr std::array<std::string_view, 6> kStatusWords{
    "waiting", "running", "complete", "skipped", "failed", "restored",
};

}  // namespace

std::string_view stage_word(SetupStageId stage) {
  return build::kSetupStages.at(static_cast<std::size_t>(stage)).word;
}

std::string_view stage_label(SetupStageId stage) {
  return build::kSetupStages.at(static_cast<std::size_t>(stage)).label;
}

std::string_view status_word(StageStatus status) {
  return kStatusWords.at(static_cast<std::size_t>(status));
}

OperationResult finish_operation(std::string operationId, std::vector<StageEvent> stages,
                                 std::optional<ErrorContract> error) {
  OperationResult r;
  r.operationId = std::move(operationId);
  r.stages = std::move(stages);
  r.success = !error.has_value();
  if (r.success) {
    r.code = 0;
    r.summary = std::string(kSetupSucceededSummary);
  } else {
    r.code = error->code == "ROLLBACK_FAILED" ? 2 : 1;
    r.summary = error->title;
  }
  r.error = std::move(error);
  return r;
}

Value to_json_value(const StageEvent& event) {
  Value v = Value::object();
  v["schemaVersion"] = event.schemaVersion;
  v["operationId"] = event.operationId;
  v["stage"] = stage_word(event.stage);
  v["label"] = event.label;
  v["status"] = status_word(event.status);
  v["message"] = event.message;
  v["current"] = event.current;
  v["total"] = event.total;
  v["cancellable"] = event.cancellable;
  v["recoverable"] = event.recoverable;
  v["details"] = event.details;
  return v;
}

Value to_json_value(const OperationResult& result) {
  Value stages = Value::array();
  for (const StageEvent& e : result.stages) stages.push_back(to_json_value(e));

  Value v = Value::object();
  v["schemaVersion"] = result.schemaVersion;
  v["operationId"] = result.operationId;
  v["success"] = result.success;
  v["code"] = json::or_null(result.code);
  v["summary"] = result.summary;
  v["stages"] = std::move(stages);
  v["error"] = json::or_null(result.error);
  return v;
}

}  // namespace helmwise
