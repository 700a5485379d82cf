#pragma once

// How Helmwise stands towards the rest of the machine (its uninstaller, its
// data folder, its content in Codex's settings, the Codex app) and the four
// actions of the lifecycle panel. None of them uninstalls the Codex app.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "contracts/requests.h"
#include "contracts/results.h"
#include "ipc/event_sink.h"
#include "os/result.h"
#include "setup/codex_config.h"

namespace helmwise {

// Set when the uninstall action has started the uninstaller, taken back by
// finish_uninstall_handoff. Changed only by atomic exchange, so exactly one
// caller sees each change. Never stored on disk.
extern std::atomic<bool> UNINSTALL_HANDOFF_STARTED;

// The uninstaller is looked for beside the running executable; the overloads
// taking `executable` look beside that path instead (tests use a folder of
// their own).
Result<LifecycleStatus> read_lifecycle_status();
Result<LifecycleStatus> read_lifecycle_status(const std::filesystem::path& executable);

// The trimmed action id when the request may run against this status.
Result<std::string> check_lifecycle_action(const LifecycleActionRequest& request,
                                           const LifecycleStatus& status);

// Reads the status, checks the request, runs the action and reads the status
// again. A failing action answers its text and no record.
Result<LifecycleActionResult> perform_lifecycle_action(const LifecycleActionRequest& request);
Result<LifecycleActionResult> perform_lifecycle_action(const LifecycleActionRequest& request,
                                                       const std::filesystem::path& executable);

// uninstall.exe beside the given executable, when it is a regular file.
std::optional<std::filesystem::path> find_helmwise_uninstaller_beside(
    const std::filesystem::path& executable);

// The product's own folder around the state folder when that folder is named
// exactly "Helmwise"; otherwise the state folder alone.
std::filesystem::path helmwise_data_dir(const std::filesystem::path& state_dir);

// Opens the system's app management (where Codex is uninstalled), only when
// the Codex app is installed. Does not wait for Explorer. Fails on the Codex
// CLI road, which has no such page.
Status open_system_app_management();

// `changed` when no managed content is left in the file.
Result<bool> ensure_managed_config_removed(const std::filesystem::path& codex_config_path,
                                           bool changed, const HelmwiseValues& known = {});

// The second half of the uninstall hand-off: takes the flag back and ends the
// application 500 ms later, so that the command's answer reaches the page
// first. Refuses when no hand-off was started.
Status finish_uninstall_handoff(ipc::AppExit& app);

// The hand-off thread's body: sleep 500 ms, then ask the application to exit
// with code 0.
void exit_after_handoff_delay(ipc::AppExit& app);

}  // namespace helmwise
