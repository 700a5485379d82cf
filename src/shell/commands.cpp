#include "shell/command_rows.h"

#include "contracts/results.h"
#include "setup/router_checks.h"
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
