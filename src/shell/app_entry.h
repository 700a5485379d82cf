#pragma once

namespace helmwise {

namespace os {
class File;
}

// The single-instance guard's name; the guard is per user and display.
inline constexpr const char* kPreflightName = "Local\\cn.orvanta.helmwise.preflight";

// The windowed application: single-instance preflight, then the window.
int run_application(int argc, char** argv);

// True when this process is to run the application. A second launch asks the
// running instance to bring its window forward and gets false. `instance_socket`
// receives the guard's listening socket; it stays closed when the application
// runs without the guard.
bool acquire_preflight_lock(os::File& instance_socket);

// Loads the window host beside the executable and runs it; ends the process
// with the code its event loop ended with.
[[noreturn]] void run_app(int argc, char** argv, os::File instance_socket);

}  // namespace helmwise
