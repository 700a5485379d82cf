#pragma once

#include <string>

#include "common/strict_json.h"
#include "contracts/run_records.h"
#include "ipc/event_sink.h"

namespace helmwise {

// What a setup stage body returns on success. `details` is written as held,
// so bodies insert its keys in ascending byte order.
struct StageOutcome {
  std::string summary;
  StageStatus status = StageStatus::Complete;
  json::Value details = json::Value::object();
};

// A "complete" outcome with empty details.
StageOutcome stage_outcome(std::string summary);

// Sends "installer-stage" with the event; a failed send is ignored.
void emit_stage(ipc::EventSink& app, const StageEvent& event);

}  // namespace helmwise
