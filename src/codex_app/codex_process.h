#pragma once

#include <mutex>
#include <string>

#include "codex_app/package_evidence.h"
#include "os/clock.h"
#include "os/result.h"

namespace helmwise {

// Time-out of the stop script, in seconds.
inline constexpr unsigned kStopCodexTimeoutSeconds = 10;

// Starts Codex through Explorer's applications folder (fresh evidence); on
// the Codex CLI road, in the user's terminal.
Status launch_official_codex();
// The same from a judgement just taken: refuses a package that is not
// installed and trusted, then starts Explorer without waiting for it. A
// "codex-cli" record is handed to start_codex_in_terminal.
Status start_codex_through_explorer(const OfficialAppEvidence& evidence);
// Opens the user's terminal running the judged CLI (`executablePath`, as one
// argument, never through a shell): x-terminal-emulator when on PATH, else
// the first of gnome-terminal, konsole, xfce4-terminal and xterm. Started in
// a process group of its own and not waited for.
Status start_codex_in_terminal(const OfficialAppEvidence& evidence);

// The one-line script that force-stops every ChatGPT.exe whose full path
// equals `executable_path` ignoring case.
std::string build_stop_codex_script(const std::string& executable_path);
// Ends every running Codex process of the judged executable. The CLI reads
// its settings at each start, so for a "codex-cli" record there is nothing
// to stop and nothing is run.
Status stop_codex_processes(const OfficialAppEvidence& evidence);

// Held around every stop / launch / relaunch sequence of Codex, so that an
// ungated launch never interleaves with a gated restart or theme change.
// Recursive, because a sequence (the restart) runs others (the launch, a
// themed relaunch) on the same thread.
std::recursive_mutex& codex_launch_lock();

}  // namespace helmwise
