#pragma once

#include <filesystem>
#include <optional>

#include "contracts/requests.h"
#include "contracts/results.h"
#include "desktop/invocation.h"
#include "os/result.h"

namespace helmwise {

Result<LifecycleStatus> read_lifecycle_status();
Result<std::string> check_lifecycle_action(const LifecycleActionRequest& request,
                                           const LifecycleStatus& status);
Result<LifecycleActionResult> perform_lifecycle_action(const LifecycleActionRequest& request);

// uninstall.exe beside the running executable, when it is a regular file.
std::optional<std::filesystem::path> find_helmwise_uninstaller();
// The same beside the given executable (tests hand in a folder of their own).
std::optional<std::filesystem::path> find_helmwise_uninstaller_beside(
    const std::filesystem::path& executable);

std::filesystem::path helmwise_data_dir(const std::filesystem::path& state_dir);
Status open_system_app_management();
Result<bool> ensure_managed_config_removed(const std::filesystem::path& codex_config_path, bool changed);

// The uninstall hand-off: the action claims it, the follow-up command ends
// the application 500 ms after answering.
Status finish_uninstall_handoff(desktop::AppHandle& app);

}  // namespace helmwise
