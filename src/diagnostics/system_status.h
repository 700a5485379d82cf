#pragma once

#include "diagnostics/readiness.h"
#include "os/machine.h"
#include "os/result.h"

namespace helmwise {

// Gathers the facts afresh (recovery of an interrupted transaction, package
// judgement, settings comparison, one live model-list call, snapshot search)
// and derives the overview. The machine facts come from the OS layer; tests hand
// in the Windows values.
Result<SystemOverview> build_system_status(const os::MachineFacts& machine);
Result<SystemOverview> build_system_status();

}  // namespace helmwise
