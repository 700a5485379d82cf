#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contracts/redaction.h"
#include "contracts/requests.h"
#include "contracts/run_records.h"
#include "ipc/event_sink.h"
#include "setup/gateway_models.h"
#include "setup/responses_probe.h"
#include "setup_run/stage_output.h"
#include "transactions/transaction.h"

namespace helmwise {

// What one setup run hands from stage to stage.
struct SetupRunContext {
  std::string operation_id;
  SetupOptions options;  // normalised
  std::vector<std::string> models;
  ModelModalities model_modalities;
  std::optional<ResponsesProbeResult> responses_evidence;
  std::optional<OpenTransaction> transaction;
  // The keys the run has used, masked in everything it shows or stores.
  HeldSecrets secrets;
};

// The six stages with progress events, the rollback after a failure, and
// "installer-finished". Never fails: a failure is folded into the result.
OperationResult run_setup_pipeline(ipc::EventSink& app, SetupOptions options);

}  // namespace helmwise
