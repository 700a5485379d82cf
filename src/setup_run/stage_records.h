#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "contracts/run_records.h"
#include "os/result.h"

namespace helmwise {

// Opens a stage: status "running", not recoverable, schema version 1.
StageEvent begin_stage(std::string operation_id, SetupStageId stage, std::string label,
                       std::string message, std::uint64_t current, std::uint64_t total,
                       bool cancellable, json::Value details);

// begin_stage for a caller whose label and message are fixed texts (the
// rollback stage).
StageEvent new_stage_record(std::string_view operation_id, SetupStageId stage,
                            std::string_view label, std::string_view message, std::uint64_t current,
                            std::uint64_t total, bool cancellable, json::Value details);

// Whether a stage may move from one status to another: to itself always;
// waiting to running, skipped or failed; running to complete, skipped,
// failed or restored; failed to restored; nothing out of complete, skipped
// or restored.
bool stage_transition_allowed(StageStatus from, StageStatus to);

// A new record for the stage in `status`, keeping its identity, position and
// schema version; "illegal workflow transition: {} -> {}" when the move is
// not allowed.
Result<StageEvent> transition_stage(const StageEvent& record, StageStatus status,
                                    std::string message, bool cancellable, bool recoverable,
                                    json::Value details);

// transition_stage for a fixed message (the rollback stage).
Result<StageEvent> finish_rollback_stage(const StageEvent& record, StageStatus status,
                                         std::string_view message, bool cancellable,
                                         bool recoverable, json::Value details);

}  // namespace helmwise
