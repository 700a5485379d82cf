/*
 * Builds the plain outcome stage bodies start from and passes stage events to the event sink.
 */
#include "setup_run/stage_output.h"

namespace helmwise {

StageOutcome stage_outcome(std::string summary) {
  return StageOutcome{std::move(summary), StageStatus::Complete, json::Value::object()};
}

void emit_stage(ipc::EventSink& app, const StageEvent& event) {
  app.emit("installer-stage", to_json_value(event));
}

}  // namespace helmwise
