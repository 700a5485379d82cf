/*
 * Builds the result of a setup run and writes it and its stage events as JSON. Enum values serve
 * as indexes into word tables, and the field tables call the same lookups to write stages and
 * statuses as words instead of numbers. The order of the enumerators and of the table rows must
 * therefore change together.
 */
#include "contracts/run_records.h"

#include <array>
#include <utility>

#include "common/record_fields.h"
#include "helmwise/setup_stages.h"

namespace helmwise {
using json::Value;
namespace {

// Rollback has index 6, so the table must have 7 rows. This checks the count but not the order of
// the rows, and it relies on Rollback staying the last enumerator.
static_assert(build::kSetupStages.size() == static_cast<std::size_t>(SetupStageId::Rollback) + 1,
              "one row of the stage table for each stage");

// Indexed by StageStatus.
constexpr std::array<std::string_view, 6> kStatusWords{
    "waiting", "running", "complete", "skipped", "failed", "restored",
};

}  // namespace

// at() checks the index, so a value cast from outside the enum throws std::out_of_range instead of
// reading past the table.
std::string_view stage_word(SetupStageId stage) {
  return build::kSetupStages.at(static_cast<std::size_t>(stage)).word;
}

std::string_view stage_label(SetupStageId stage) {
  return build::kSetupStages.at(static_cast<std::size_t>(stage)).label;
}

std::string_view status_word(StageStatus status) {
  return kStatusWords.at(static_cast<std::size_t>(status));
}

// Only error decides the outcome; the stages are stored without being examined. With no error the
// code is 0, with "ROLLBACK_FAILED" it is 2, with another error code 1.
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
  // Moved last, because the code and title are read from error above.
  r.error = std::move(error);
  return r;
}

namespace {
using json::field;

// stage and status need converters to become words: StageStatus::Failed, index 4, is written as
// "failed".
constexpr auto kStageEventFields = json::record(
    "StageEvent", field("schemaVersion", &StageEvent::schemaVersion),
    field("operationId", &StageEvent::operationId),
    field("stage", &StageEvent::stage, [](const SetupStageId& s) { return Value(stage_word(s)); }),
    field("label", &StageEvent::label),
    field("status", &StageEvent::status,
          [](const StageStatus& s) { return Value(status_word(s)); }),
    field("message", &StageEvent::message), field("current", &StageEvent::current),
    field("total", &StageEvent::total), field("cancellable", &StageEvent::cancellable),
    field("recoverable", &StageEvent::recoverable), field("details", &StageEvent::details));

constexpr auto kOperationResultFields = json::record(
    "OperationResult", field("schemaVersion", &OperationResult::schemaVersion),
    field("operationId", &OperationResult::operationId),
    field("success", &OperationResult::success), field("code", &OperationResult::code),
    field("summary", &OperationResult::summary), field("stages", &OperationResult::stages),
    field("error", &OperationResult::error));
}  // namespace

Value to_json_value(const StageEvent& event) { return json::write(event, kStageEventFields); }

Value to_json_value(const OperationResult& result) {
  return json::write(result, kOperationResultFields);
}

}  // namespace helmwise
