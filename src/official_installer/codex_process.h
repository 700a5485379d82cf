#pragma once

#include <mutex>

#include "official_installer/package_evidence.h"
#include "os/result.h"

namespace helmwise {

// Starts Codex through Explorer's applications folder (fresh evidence).
Status launch_official_codex();
// Ends every running Codex process of the judged executable.
Status stop_codex_processes(const OfficialAppEvidence& evidence);

// The launch and restart buttons: Codex in the look chosen last (the
// official look until themes exist).
Status launch_codex_app();
Status restart_codex_app();

// Held around every stop / launch / relaunch sequence of Codex, so that an
// ungated launch never interleaves with a gated restart or theme change.
std::mutex& codex_launch_lock();

}  // namespace helmwise
