/*
 * Creates and advances the records that describe one setup stage. A record starts as running in
 * begin_stage, and transition_stage derives each later one after asking stage_transition_allowed;
 * the two string_view variants only copy their texts and forward. Records are values: nothing is
 * shared between calls, and the input record is never changed, so a caller must keep the returned
 * one.
 */
#include "setup_run/stage_records.h"

#include <array>
#include <utility>

namespace helmwise {
namespace {

// Indexed by StageStatus; the words of the refusal text.
constexpr std::array<std::string_view, 6> kStatusNames{
    "Waiting", "Running", "Complete", "Skipped", "Failed", "Restored",
};

// The cast needs the enumerators to run from 0 to 5 in the table's order; at() throws
// std::out_of_range for a larger value instead of reading past the table.
std::string_view status_name(StageStatus status) {
  return kStatusNames.at(static_cast<std::size_t>(status));
}

}  // namespace

StageEvent begin_stage(std::string operation_id, SetupStageId stage, std::string label,
                       std::string message, std::uint64_t current, std::uint64_t total,
                       bool cancellable, json::Value details) {
  StageEvent event;
  event.schemaVersion = 1;
  event.operationId = std::move(operation_id);
  event.stage = stage;
  event.label = std::move(label);
  event.status = StageStatus::Running;
  event.message = std::move(message);
  event.current = current;
  event.total = total;
  event.cancellable = cancellable;
  event.recoverable = false;
  event.details = std::move(details);
  return event;
}

StageEvent new_stage_record(std::string_view operation_id, SetupStageId stage,
                            std::string_view label, std::string_view message, std::uint64_t current,
                            std::uint64_t total, bool cancellable, json::Value details) {
  // The views are copied into strings here, so the event does not depend on the caller's buffers.
  return begin_stage(std::string(operation_id), stage, std::string(label), std::string(message),
                     current, total, cancellable, std::move(details));
}

bool stage_transition_allowed(StageStatus from, StageStatus to) {
  using S = StageStatus;
  // Comes before the switch so that even a finished stage can be restated: Complete to Complete
  // passes, while Complete to Running is refused below.
  if (from == to) return true;
  switch (from) {
    case S::Waiting:
      return to == S::Running || to == S::Skipped || to == S::Failed;
    case S::Running:
      return to == S::Complete || to == S::Skipped || to == S::Failed || to == S::Restored;
    case S::Failed:
      return to == S::Restored;
    case S::Complete:
    case S::Skipped:
    case S::Restored:
      return false;
  }
  // Reached only when `from` holds a value outside the enumerators; such a status may go nowhere
  // but to itself.
  return false;
}

Result<StageEvent> transition_stage(const StageEvent& record, StageStatus status,
                                    std::string message, bool cancellable, bool recoverable,
                                    json::Value details) {
  // Checked before anything is moved from the arguments. A finished stage asked to run again gives
  // "illegal workflow transition: Complete -> Running".
  if (!stage_transition_allowed(record.status, status)) {
    return failure("illegal workflow transition: " + std::string(status_name(record.status)) +
                   " -> " + std::string(status_name(status)));
  }
  StageEvent next;
  next.schemaVersion = record.schemaVersion;
  next.operationId = record.operationId;
  next.stage = record.stage;
  next.label = record.label;
  next.status = status;
  // Message, flags and details come from the caller alone; the earlier record's details are
  // replaced, not merged, so anything still wanted must be passed again.
  next.message = std::move(message);
  next.current = record.current;
  next.total = record.total;
  next.cancellable = cancellable;
  next.recoverable = recoverable;
  next.details = std::move(details);
  return next;
}

Result<StageEvent> finish_rollback_stage(const StageEvent& record, StageStatus status,
                                         std::string_view message, bool cancellable,
                                         bool recoverable, json::Value details) {
  return transition_stage(record, status, std::string(message), cancellable, recoverable,
                          std::move(details));
}

}  // namespace helmwise
