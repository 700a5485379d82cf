#pragma once

#include "contracts/requests.h"
#include "ipc/event_sink.h"
#include "os/clock.h"
#include "os/result.h"
#include "setup_run/stage_output.h"

namespace helmwise {

// Setup stage 2 "准备 Codex": skip a trusted package, install a missing one
// when allowed, refuse an untrusted one. The clock paces the installation.
Result<StageOutcome> stage_prepare_codex(ipc::EventSink& app, const SetupOptions& options,
                                         const os::Clock& clock = os::system_clock_source());

}  // namespace helmwise
