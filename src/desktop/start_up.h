#pragma once

#include <filesystem>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.h"
#include "os/file.h"
#include "shell/command_table.h"

namespace helmwise::desktop {

// Where the embedded front end sits inside its compiled resource bundle.
inline constexpr std::string_view kFrontendResourcePrefix = "/cn/orvanta/helmwise/frontend/";

// The state-folder file that remembers which build last started.
inline constexpr const char* kLastRunVersionFile = "last-run-version";

// The build's configuration: bundle id, product, version, the one window.
AppConfig helmwise_config();

// True when the stored text names `version` (white space at both ends does
// not count). Missing or invalid UTF-8 text never does.
bool last_run_version_current(const std::optional<std::string>& stored, std::string_view version);

// Whether `dir`, or a folder below it, holds anything but folders. A folder
// that is not there holds nothing; one that cannot be listed, or lies deeper
// than a web view nests its data, counts as holding something.
bool folder_holds_files(const std::filesystem::path& dir);

// After a version change (or on the first start) the web view's data is
// cleared before the page first loads, and the running version remembered;
// a web view that holds no data yet has nothing to clear, and its page loads
// at once. Never fails; each step that fails skips only what depends on it.
void check_last_run_version(WindowHost& app);

// The single-instance callback: brings the window "main" forward. The
// second launch's arguments and folder are not used.
void focus_main_window(WindowHost& app, const std::vector<std::string>& argv,
                       const std::string& cwd);

// The one-time set-up step, on the main thread; never fails. Before the
// last-run-version check it removes what runs that ended abruptly left
// behind (remove_leftovers_at_start).
void setup_app(App& app);

// What a window module carries: its embedded front end and its commands.
struct WindowModule {
  GResource* frontend = nullptr;
  std::function<CommandTable()> commands;
};

// Builds the application and runs it until its event loop ends; the exit
// code (101 when it cannot be built or run).
int run_window_app(int argc, char** argv, os::File instance_socket, const WindowModule& module);

}  // namespace helmwise::desktop
