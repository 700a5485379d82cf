#include <cstdlib>

#include "helmwise/update_settings.h"
#include "shell/rows/rows.h"
#include "updater/update_check.h"
#include "updater/update_download.h"
#include "updater/update_install.h"

namespace helmwise {
namespace {

// The updater answers with its own error contracts. The work carries one as
// its JSON text; failure_answer hands it to the page as it is and turns the
// framework's own texts (a gate refusal, a failed task) into the updater's
// error under the row's code.
std::function<std::pair<bool, json::Value>(std::string_view, std::string)> updater_failure(
    std::string fallback_code) {
  return [fallback_code = std::move(fallback_code)](std::string_view stage, std::string text) {
    if (auto carried = json::parse(text); carried && carried->is_object()) {
      return std::pair<bool, json::Value>{false, std::move(*carried)};
    }
    const std::string code =
        text.rfind("OPERATION_BUSY", 0) == 0 ? std::string("UPDATE_BUSY") : fallback_code;
    return std::pair<bool, json::Value>{
        false, to_json_value(update_error_from(stage, code, std::move(text)))};
  };
}

Result<json::Value> updater_answer(UpdateResult<UpdateStatus> result) {
  if (!result) return failure(to_json_value(result.error()).dump());
  return to_json_value(*result);
}

// The work of one update command against the managed updater state.
CommandBinder bind_updater(
    std::string_view op,
    std::function<UpdateResult<UpdateStatus>(CommandContext&, HelmwiseUpdaterState&)> work) {
  return bind_no_args([op = std::string(op), work = std::move(work)](CommandContext& ctx) {
    HelmwiseUpdaterState* state = ctx.state<HelmwiseUpdaterState>();
    if (!state) {
      return updater_answer(
          update_error(op, "UPDATE_STATE_UNAVAILABLE", "the updater state is unavailable"));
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
      .refusal_stage = std::string(kUpdateCheckOp),
      .stage = std::string(kUpdateCheckOp),
      .bind = bind_updater(
          kUpdateCheckOp,
          [](CommandContext&, HelmwiseUpdaterState& state) -> UpdateResult<UpdateStatus> {
            return snapshot_update_status(state);
          }),
      .failure_answer = updater_failure("UPDATE_STATE_UNAVAILABLE"),
  });

  table.add({
      .name = "confirm_helmwise_update_health",
      .refusal_stage = std::string(kUpdateHealthOp),
      .stage = std::string(kUpdateHealthOp),
      .bind = bind_updater(kUpdateHealthOp,
                           [](CommandContext& ctx, HelmwiseUpdaterState& state) {
                             return confirm_helmwise_update_health(state, *ctx.app);
                           }),
      .failure_answer = updater_failure("UPDATE_RECEIPT_FAILED"),
  });

  table.add({
      .name = "check_for_helmwise_update",
      .refusal_stage = std::string(kUpdateCheckOp),
      .stage = std::string(kUpdateCheckOp),
      .bind = bind_updater(kUpdateCheckOp,
                           [network](CommandContext& ctx, HelmwiseUpdaterState& state) {
                             return check_for_helmwise_update(state, *ctx.app, network);
                           }),
      .failure_answer = updater_failure("UPDATE_CHECK_FAILED"),
  });

  table.add({
      .name = "download_helmwise_update",
      .refusal_stage = std::string(kUpdateDownloadOp),
      .stage = std::string(kUpdateDownloadOp),
      .bind = bind_updater(kUpdateDownloadOp,
                           [network](CommandContext& ctx, HelmwiseUpdaterState& state) {
                             return download_helmwise_update(state, *ctx.app, network);
                           }),
      .failure_answer = updater_failure("UPDATE_DOWNLOAD_FAILED"),
  });

  // The row holds the gate (a refusal becomes UPDATE_BUSY above), so the
  // installation takes none of its own.
  table.add({
      .name = "install_helmwise_update",
      .gate = std::string(kUpdateInstallGate),
      .refusal_stage = std::string(kUpdateInstallOp),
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
      .failure_answer = updater_failure("UPDATE_INSTALL_FAILED"),
  });
}

}  // namespace helmwise
