#include "shell/command_table.h"

#include "contracts/results.h"
#include "setup/router_checks.h"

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

}  // namespace

CommandTable build_command_table() {
  CommandTable table;
  // Each subsystem adds its rows here as its work lands.
  register_setup_commands(table);
  return table;
}

}  // namespace helmwise
