#pragma once

namespace helmwise {

// The single-instance guard's name; the guard is per user.
inline constexpr const char* kPreflightName = "Local\\cn.orvanta.helmwise.preflight";

// The windowed application: single-instance preflight, then the window.
int run_application(int argc, char** argv);

// True when this process is to run the application. A second launch asks the
// running instance to bring its window forward and gets false. `instance_fd`
// receives the guard's listening socket, or -1 when the application runs
// without the guard.
bool acquire_preflight_lock(int& instance_fd);

// Loads the window host beside the executable and runs it; ends the process
// with the code its event loop ended with.
[[noreturn]] void run_app(int argc, char** argv, int instance_fd);

}  // namespace helmwise
