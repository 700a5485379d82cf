#pragma once

// The seam between the entry executable and the window host. The window host
// (GTK, WebKit, the command table and everything the commands need) lives in
// a module beside the executable, loaded only when the window is to open, so
// that the token helper starts without any of those libraries.

namespace helmwise::desktop {

inline constexpr const char* kWindowModuleFile = "helmwise-window.so";
inline constexpr const char* kWindowEntrySymbol = "helmwise_window_main";

// Runs the application until its event loop ends and returns the exit code.
// `instance_fd` is the listening single-instance socket (owned by the
// module from here on), or -1 when the application runs without the guard.
using WindowEntry = int (*)(int argc, char** argv, int instance_fd);

}  // namespace helmwise::desktop
