/*
 * Builds stage results and sends installer progress to the page as named events, adding log lines
 * to the recent log too.
 */
#include "setup/stage_output.h"

#include "contracts/recent_log.h"
#include "contracts/redaction.h"

namespace helmwise {

StageOutcome stage_outcome(std::string summary) {
  return StageOutcome{std::move(summary), StageStatus::Complete, json::Value::object()};
}

void emit_stage(ipc::EventSink& app, const StageEvent& event) {
  app.emit("installer-stage", to_json_value(event));
}

void emit_install_log(ipc::EventSink& app, std::string_view line) {
  // Receives the raw line; the masking below covers only the emitted copy.
  append_recent_log(line);
  // The page never sees a key either, only its masked form.
  app.emit("installer-log", json::Value(redact_secrets(line)));
}

// Owning the string keeps the forwarded view valid until the call returns.
void emit_install_log_owned(ipc::EventSink& app, std::string line) {
  emit_install_log(app, std::string_view(line));
}

}  // namespace helmwise
