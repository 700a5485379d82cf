/*
 * Carries an update across a restart by means of a receipt on disk. The installing process takes
 * the update and package out of the shared state, saves a "pending_install" receipt and only then
 * calls the install hook; a failure along the way puts both back. After the restart, the health
 * check compares that receipt with the running version and turns it into "healthy". The Linux
 * hand-off writes the package to a file, starts the launcher on it and ends the process.
 */
#include "updater/update_install.h"

#include <cstdlib>
#include <utility>

#include "common/time_text.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/process.h"

namespace helmwise {
namespace {

// Moves the update and package from `start` back into the state, so `start` must not be used after
// this call. The same text becomes the status's blocker message and the returned error's detail.
UpdateResult<UpdateStatus> failed_install(const HelmwiseUpdaterState& state, ipc::EventSink& sink,
                                          UpdateInstallStart& start, ErrorCode code,
                                          const std::string& text) {
  emit_update_status(sink, fail_update_install(state, std::move(start.update),
                                               std::move(start.package), code, text));
  return update_error(kUpdateInstallOp, code, text);
}

}  // namespace

UpdateResult<UpdateStatus> install_helmwise_update(const HelmwiseUpdaterState& state,
                                                   ipc::EventSink& sink,
                                                   const UpdateInstallHooks& hooks) {
  // From here the state holds neither update nor package, so each later failure has to go through
  // fail_update_install, or a retry would find nothing to install.
  auto begun = begin_update_install(state);
  if (!begun) return std::move(begun).error();
  UpdateInstallStart start = std::move(*begun);

  UpdateReceiptV1 receipt;
  receipt.fromVersion = build::kVersion;
  receipt.toVersion = start.update.version;
  receipt.status = "pending_install";
  receipt.startedAt = now_rfc3339_or_epoch();

  if (!state.receipt_path) {
    emit_update_status(sink,
                       fail_update_install(state, std::move(start.update), std::move(start.package),
                                           ErrorCode::UPDATE_RECEIPT_FAILED,
                                           "update receipt path is unavailable"));
    return update_error(kUpdateInstallOp, ErrorCode::UPDATE_RECEIPT_FAILED,
                        "update receipt path is unavailable");
  }
  // No installer runs unless the pending receipt is on disk.
  if (Status saved = save_update_receipt(*state.receipt_path, receipt); !saved) {
    return failed_install(state, sink, start, ErrorCode::UPDATE_RECEIPT_FAILED,
                          std::move(saved).error());
  }
  // Recorded and sent before the hook runs, because a successful hook may end the process and
  // nothing after it would execute.
  store_last_update(state, receipt);
  emit_update_status(sink, start.status);

  // The hook only borrows the update and package; `start` still owns them and can give them back
  // if it fails.
  if (Status installed = hooks.install(start.update, start.package); !installed) {
    receipt.status = "install_failed";
    receipt.completedAt = now_rfc3339_or_epoch();
    (void)save_update_receipt(*state.receipt_path, receipt);
    store_last_update(state, receipt);
    return failed_install(state, sink, start, ErrorCode::UPDATE_INSTALL_FAILED,
                          std::move(installed).error());
  }
  // Reached only when the hook succeeded and returned. The update and package are not put back on
  // this path.
  UpdateStatus restart = mark_restart_required(state);
  emit_update_status(sink, restart);
  hooks.restart();
  return restart;
}

UpdateResult<UpdateStatus> confirm_helmwise_update_health(const HelmwiseUpdaterState& state,
                                                          ipc::EventSink& sink,
                                                          std::string_view running_version) {
  if (!state.receipt_path) return snapshot_update_status(state);
  auto loaded = load_update_receipt(*state.receipt_path);
  if (!loaded) {
    std::string text = std::move(loaded).error();
    emit_update_status(sink, record_update_failure(state, ErrorCode::UPDATE_RECEIPT_FAILED, text));
    return update_error(kUpdateHealthOp, ErrorCode::UPDATE_RECEIPT_FAILED, text);
  }
  // Two layers: the outer result says whether reading worked, the inner optional whether a receipt
  // exists.
  if (!*loaded) return snapshot_update_status(state);
  UpdateReceiptV1 receipt = std::move(**loaded);
  // A receipt for 2.1.0 read by a running 2.0.0 stays untouched, as does one already "healthy", so
  // a second call sends no second event.
  if (receipt.status != "pending_install" || receipt.toVersion != running_version) {
    return snapshot_update_status(state);
  }
  receipt.status = "healthy";
  receipt.completedAt = now_rfc3339_or_epoch();
  if (Status saved = save_update_receipt(*state.receipt_path, receipt); !saved) {
    return update_error(kUpdateHealthOp, ErrorCode::UPDATE_RECEIPT_FAILED, saved.error());
  }
  UpdateStatus healthy = store_last_update(state, receipt);
  emit_update_status(sink, healthy);
  return healthy;
}

Status hand_off_to_installer(const std::string& launcher, std::string_view package,
                             const std::function<void(int)>& exit_process) {
  if (launcher.empty()) return failure("the installer launcher is not configured");
  auto folder = os::create_private_temp_folder("helmwise-update-");
  if (!folder) return failure("could not create the installer folder: " + folder.error());
  const std::filesystem::path installer = *folder / "helmwise-installer";
  // A hand-off that did not happen leaves no installer behind.
  auto drop = [&](std::string text) -> Status {
    (void)os::remove_tree(*folder);
    return failure(std::move(text));
  };
  {
    // The handle is confined to this block so that it is gone before the launcher starts: Linux
    // refuses to execute a file still open for writing.
    auto file = os::create_exclusive(installer, 0700);
    if (!file) return drop("could not create the installer file: " + file.error());
    Status written = file->write_all(package);
    if (written) written = file->sync();
    if (!written) return drop("could not write the installer file: " + written.error());
  }
  if (Status started = os::spawn_detached({launcher, {installer.string()}}, os::ProcessGroup::own);
      !started) {
    return drop("could not start the installer launcher: " + started.error());
  }
  // The folder stays on this path, since the launcher still needs the file. The return below
  // matters only when `exit_process` comes back.
  exit_process(0);
  return {};
}

}  // namespace helmwise
