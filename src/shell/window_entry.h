#pragma once

// The seam between the entry executable and the window host. The window host
// (GTK, WebKit, the command table and everything the commands need) lives in
// a module beside the executable, loaded only when the window is to open, so
// that the token helper starts without any of those libraries. The shell
// offers this entry and loads the module; the module implements it.

namespace helmwise::os {
class File;
}

namespace helmwise {

inline constexpr const char* kWindowModuleFile = "helmwise-window.so";
inline constexpr const char* kWindowEntrySymbol = "helmwise_window_main";

// Runs the application until its event loop ends and returns the exit code.
// `instance_socket` is the listening single-instance socket, which the module
// takes over; it is not open when the application runs without the guard.
using WindowEntry = int (*)(int argc, char** argv, os::File* instance_socket);

}  // namespace helmwise
