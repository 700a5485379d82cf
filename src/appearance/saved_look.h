#pragma once

#include "os/clock.h"
#include "os/result.h"

namespace helmwise {

// The launch and restart buttons: Codex in the look saved in
// appearance.json, applied without downloading (the official look when none
// is saved, or on the Codex CLI road). The restart pauses 900 ms on `clock`
// between the stop and the launch.
Status launch_codex_app();
Status restart_codex_app(const os::Clock& clock = os::system_clock_source());

}  // namespace helmwise
