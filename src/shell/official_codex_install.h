#pragma once

#include "diagnostics/readiness.h"
#include "ipc/event_sink.h"
#include "os/result.h"

namespace helmwise {

// Installs Codex from the Store unless a trusted one is already there
// (refusing an untrusted package), then answers a fresh system overview.
Result<SystemOverview> install_official_codex(ipc::EventSink& app);

}  // namespace helmwise
