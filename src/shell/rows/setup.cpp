#include "setup/router_checks.h"
#include "setup_run/pipeline.h"
#include "shell/failure_texts.h"
#include "shell/rows/rows.h"

namespace helmwise {

// Commands for model discovery and the setup run.
void register_setup_commands(CommandTable& table) {
  table.add({
      .name = "discover_models",
      .stage = "validate_router_models",
      .task_failure_text = kModelCheckTaskFailed,
      .bind = bind_record_arg<GatewayProbeRequest>(
          "request", [](const GatewayProbeRequest& request,
                        CommandContext&) { return answer(discover_gateway_models(request)); }),
  });

  table.add({
      .name = "start_setup",
      .gate = "configure_codex",
      .stage = "setup",
      .task_failure_text = kSetupTaskFailed,
      .bind = bind_record_arg<SetupOptions>(
          "options",
          [](const SetupOptions& options, CommandContext& ctx) -> CommandResult {
            // The check runs with the gate held and fails under its own
            // stage; the run gets the checked options, never the ones the
            // page sent.
            auto checked = normalize_setup_options(options);
            if (!checked) return to_contract_error("preflight", std::move(checked).error());
            // A failed run is still an answer: its error travels inside the
            // record.
            return to_json_value(run_setup_pipeline(*ctx.app, std::move(*checked)));
          }),
  });
}

}  // namespace helmwise
