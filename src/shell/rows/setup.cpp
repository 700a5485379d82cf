#include <memory>
#include <optional>

#include "setup/router_checks.h"
#include "setup_run/pipeline.h"
#include "shell/rows/rows.h"

namespace helmwise {

// Commands for model discovery and the setup run.
void register_setup_commands(CommandTable& table) {
  table.add({
      .name = "discover_models",
      .stage = "validate_router_models",
      .task_failure_text = "模型检测任务失败: ",
      .bind = bind_record_arg<GatewayProbeRequest>(
          "request",
          [](GatewayProbeRequest request) -> Result<BoundCall> {
            return BoundCall{[request = std::move(request)](CommandContext&) {
              return answer(discover_gateway_models(request));
            }};
          }),
  });

  table.add({
      .name = "start_setup",
      .gate = "configure_codex",
      .refusal_stage = "setup",
      .stage = "setup",
      .task_failure_text = "配置任务失败: ",
      .bind = bind_record_arg<SetupOptions>(
          "options",
          [](SetupOptions options) -> Result<BoundCall> {
            // The check runs on the task with the gate held; the run gets the
            // checked options, never the ones the page sent.
            auto checked = std::make_shared<std::optional<SetupOptions>>();
            BoundCall call;
            call.precheck = [options = std::move(options), checked](CommandContext&) -> Status {
              auto normalized = normalize_setup_options(options);
              if (!normalized) return std::move(normalized).take_failure();
              checked->emplace(std::move(*normalized));
              return {};
            };
            call.precheck_stage = "preflight";
            call.work = [checked](CommandContext& ctx) -> Result<json::Value> {
              // A failed run is still an answer: its error travels inside the
              // record.
              return to_json_value(run_setup_pipeline(*ctx.app, std::move(**checked)));
            };
            return call;
          }),
  });
}

}  // namespace helmwise
