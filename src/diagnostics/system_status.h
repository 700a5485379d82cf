#pragma once

#include "diagnostics/readiness.h"
#include "os/platform.h"
#include "os/result.h"

namespace helmwise {

// Gathers the facts afresh (recovery of an interrupted transaction, package
// judgement, settings comparison, one live model-list call, snapshot search)
// and derives the overview. Platform facts come from the OS layer; tests hand
// in the Windows values.
Result<SystemOverview> build_system_status(const os::PlatformFacts& platform);
Result<SystemOverview> build_system_status();

}  // namespace helmwise
