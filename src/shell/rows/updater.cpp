#include <cstdlib>

#include "helmwise/update_settings.h"
#include "shell/rows/rows.h"
#include "updater/update_check.h"
#include "updater/update_download.h"
#include "updater/update_install.h"

namespace helmwise {
namespace {

// The updater answers with its own error contracts. The work's reach the
// page as they are; the framework's own failures (a gate refusal, a failed
// task) become the updater's error under the row's code.
std::function<std::pair<bool, json::Value>(FailureOrigin, std::string_view, std::string)>
updater_failure(ErrorCode fallback_code) {
  return [fallback_code](FailureOrigin origin, std::string_view stage, const std::string& text) {
    const ErrorCode code = origin == FailureOrigin::gate ? ErrorCode::UPDATE_BUSY : fallback_code;
    return std::pair<bool, json::Value>{false, to_json_value(update_error(stage, code, text))};
  };
}

CommandResult updater_answer(UpdateResult<UpdateStatus> result) {
  if (!result) return std::move(result).error();
  return to_json_value(*result);
}

// The work of one update command against the managed updater state.
CommandBinder bind_updater(
    std::string_view op,
    std::function<UpdateResult<UpdateStatus>(CommandContext&, HelmwiseUpdaterState&)> work) {
  return bind_no_args([op = std::string(op), work = std::move(work)](CommandContext& ctx) {
    HelmwiseUpdaterState* state = ctx.state<HelmwiseUpdaterState>();
    if (!state) {
      return updater_answer(update_error(op, ErrorCode::UPDATE_STATE_UNAVAILABLE,
                                         "the updater state is unavailable"));
    }
    return updater_answer(work(ctx, *state));
  });
}

}  // namespace

// The five update commands. None takes an argument; each answers the
// update status and sends its changes as "helmwise-update-status".
void register_updater_commands(CommandTable& table) {
  register_updater_commands(table, UpdateNetwork{}, build::kUpdateInstallerLauncher);
}

void register_updater_commands(CommandTable& table, const UpdateNetwork& network,
                               std::string installer_launcher) {
  table.add({
      .name = "get_helmwise_update_status",
      .stage = std::string(kUpdateCheckOp),
      .bind = bind_updater(
          kUpdateCheckOp,
          [](CommandContext&, HelmwiseUpdaterState& state) -> UpdateResult<UpdateStatus> {
            return snapshot_update_status(state);
          }),
      .failure_answer = updater_failure(ErrorCode::UPDATE_STATE_UNAVAILABLE),
  });

  table.add({
      .name = "confirm_helmwise_update_health",
      .stage = std::string(kUpdateHealthOp),
      .bind = bind_updater(kUpdateHealthOp,
                           [](CommandContext& ctx, HelmwiseUpdaterState& state) {
                             return confirm_helmwise_update_health(state, *ctx.app);
                           }),
      .failure_answer = updater_failure(ErrorCode::UPDATE_RECEIPT_FAILED),
  });

  table.add({
      .name = "check_for_helmwise_update",
      .stage = std::string(kUpdateCheckOp),
      .bind = bind_updater(kUpdateCheckOp,
                           [network](CommandContext& ctx, HelmwiseUpdaterState& state) {
                             return check_for_helmwise_update(state, *ctx.app, network);
                           }),
      .failure_answer = updater_failure(ErrorCode::UPDATE_CHECK_FAILED),
  });

  table.add({
      .name = "download_helmwise_update",
      .stage = std::string(kUpdateDownloadOp),
      .bind = bind_updater(kUpdateDownloadOp,
                           [network](CommandContext& ctx, HelmwiseUpdaterState& state) {
                             return download_helmwise_update(state, *ctx.app, network);
                           }),
      .failure_answer = updater_failure(ErrorCode::UPDATE_DOWNLOAD_FAILED),
  });

  // The row holds the gate (a refusal becomes UPDATE_BUSY above) while the
  // installation runs.
  table.add({
      .name = "install_helmwise_update",
      .gate = std::string(kUpdateInstallGate),
      .stage = std::string(kUpdateInstallOp),
      .bind = bind_updater(
          kUpdateInstallOp,
          [launcher = std::move(installer_launcher)](CommandContext& ctx,
                                                     HelmwiseUpdaterState& state) {
            UpdateInstallHooks hooks;
            hooks.install = [launcher](const UpdateRecord&, std::string_view package) {
              // The process ends at once, as on every other way out: work
              // may still hold the application's state.
              return hand_off_to_installer(launcher, package, [](int code) { std::_Exit(code); });
            };
            hooks.restart = [app = ctx.app] { app->restart(); };
            return install_helmwise_update(state, *ctx.app, hooks);
          }),
      .failure_answer = updater_failure(ErrorCode::UPDATE_INSTALL_FAILED),
  });
}

}  // namespace helmwise
