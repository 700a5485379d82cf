#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "helmwise/build_config.h"
#include "ipc/event_sink.h"
#include "os/result.h"
#include "updater/update_operations.h"

namespace helmwise {

// The name the installation command holds the program's operation gate
// under, for as long as the installation runs.
inline constexpr std::string_view kUpdateInstallGate = "helmwise_update_install";

// What the installation needs from the rest of the program; the shell gives
// the real ones, tests their own.
struct UpdateInstallHooks {
  // Starts the installer with the verified package. Ends the process when
  // it succeeds; fails with a text when it cannot start it.
  std::function<Status(const UpdateRecord& update, std::string_view package)> install;
  // Starts the program anew, for an installer that returned without ending
  // the process.
  std::function<void()> restart;
};

// Installs the downloaded package: the pending receipt on disk, and only
// then the installer. The caller holds the operation gate. Returns only when
// the installation did not take place (rejected with stage "update_install":
// a refusal of the state, UPDATE_RECEIPT_FAILED, UPDATE_INSTALL_FAILED) or
// when a restart was asked for (the "restart_required" status).
UpdateResult<UpdateStatus> install_helmwise_update(const HelmwiseUpdaterState& state,
                                                   ipc::EventSink& sink,
                                                   const UpdateInstallHooks& hooks);

// In the new process: a receipt saying this version's installation is
// pending becomes "healthy" (one event); anything else answers with the
// status as it is. Rejects only with UPDATE_RECEIPT_FAILED, stage
// "update_health".
UpdateResult<UpdateStatus> confirm_helmwise_update_health(
    const HelmwiseUpdaterState& state, ipc::EventSink& sink,
    std::string_view running_version = build::kVersion);

// The Linux hand-off: the package goes into a new private folder (0700) as
// an owner-only executable file made exclusively, `launcher` is started
// detached with that file's path as its one argument, and `exit_process(0)`
// ends this process. Fails with a text when the file cannot be written or
// the launcher cannot be started.
Status hand_off_to_installer(const std::string& launcher, std::string_view package,
                             const std::function<void(int)>& exit_process);

}  // namespace helmwise
