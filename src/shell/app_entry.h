#pragma once

namespace helmwise {

namespace os {
class File;
struct InstanceClaim;
}  // namespace os

// The single-instance guard's name; the guard is per user and display, in
// the run folder (`open_run_folder`).
inline constexpr const char* kPreflightName = "Local\\cn.orvanta.helmwise.preflight";

// The windowed application: single-instance preflight, then the window.
int run_application(int argc, char** argv);

// Takes the guard for this user and display; unguarded when the run folder
// cannot be had.
os::InstanceClaim claim_preflight_guard();

// True when this process is to run the application. A second launch asks the
// running instance to bring its window forward and gets false. `claim`
// receives the guard (its lock and listening socket), to be kept while the
// application runs; it holds nothing when the application runs unguarded.
bool acquire_preflight_lock(os::InstanceClaim& claim);

// Loads the window host beside the executable and runs it; ends the process
// with the code its event loop ended with.
[[noreturn]] void run_app(int argc, char** argv, os::File instance_socket);

}  // namespace helmwise
