#include "shell/command_rows.h"

#include <memory>

#include "contracts/results.h"
#include "contracts/run_records.h"
#include "setup/router_checks.h"
#include "setup_run/pipeline.h"
#include "transactions/restore.h"

namespace helmwise {
namespace {

// Commands for model discovery and the setup run.
void register_setup_commands(CommandTable& table) {
  CommandRow discover;
  discover.name = "discover_models";
  discover.stage = "validate_router_models";
  discover.task_failure_text = "模型检测任务失败: ";
  discover.bind =
      bind_record_arg<GatewayProbeRequest>([](GatewayProbeRequest request) -> Result<BoundCall> {
        return BoundCall{[request = std::move(request)](CommandContext&) -> Result<json::Value> {
                           auto result = discover_gateway_models(request);
                           if (!result) return std::move(result).take_failure();
                           return to_json_value(*result);
                         },
                         {},
                         {}};
      });
  table.add(std::move(discover));

  CommandRow setup;
  setup.name = "start_setup";
  setup.gate = "configure_codex";
  setup.refusal_stage = "setup";
  setup.stage = "setup";
  setup.task_failure_text = "配置任务失败: ";
  setup.bind = bind_record_arg<SetupOptions>([](SetupOptions options) -> Result<BoundCall> {
    // The check runs on the task with the gate held; the run gets the checked
    // options, never the ones the page sent.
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
      // A failed run is still an answer: its error travels inside the record.
      return to_json_value(run_setup_pipeline(*ctx.app, std::move(**checked)));
    };
    return call;
  });
  table.add(std::move(setup));
}

// Commands that restore Codex's settings or take the gateway out of them.
void register_transaction_commands(CommandTable& table) {
  // Every rejection of the restore, the gate's included, is a "rollback" one.
  table.add(gated_record_row("restore_codex_config", "restore_codex_config", "rollback",
                             "恢复任务失败: ", restore_latest_configuration));
  table.add(gated_record_row("disconnect_router", "disconnect_router", "disconnect_router",
                             "断开任务失败: ", disconnect_from_router));
}

}  // namespace

CommandTable build_command_table() {
  CommandTable table;
  // Each subsystem adds its rows here as its work lands.
  register_setup_commands(table);
  register_transaction_commands(table);
  register_codex_app_commands(table);
  return table;
}

}  // namespace helmwise
