#include "diagnostics/repair.h"
#include "diagnostics/system_status.h"
#include "shell/rows/rows.h"

namespace helmwise {

// Commands for the system status, the checks behind it and the repairs.
void register_diagnostics_commands(CommandTable& table) {
  table.add({
      .name = "get_system_status",
      .refusal_stage = "system_status",
      .stage = "system_status",
      .task_failure_text = "读取状态失败: ",
      .bind = bind_no_args([](CommandContext&) { return answer(build_system_status()); }),
  });

  table.add({
      .name = "get_repair_plan",
      .refusal_stage = "repair_plan",
      .stage = "repair_plan",
      .task_failure_text = "生成修复方案失败: ",
      .bind = bind_record_arg<RepairPlanRequest>(
          "request",
          [](RepairPlanRequest request) -> Result<BoundCall> {
            return BoundCall{[request = std::move(request)](CommandContext&) {
              return answer(plan_repair(request));
            }};
          }),
  });

  // The gate refusal is a "repair_execute" failure like every other.
  table.add({
      .name = "run_repair",
      .gate = "repair_execute",
      .refusal_stage = "repair_execute",
      .stage = "repair_execute",
      .task_failure_text = "执行修复任务失败: ",
      .bind = bind_record_arg<RepairRunRequest>(
          "request",
          [](RepairRunRequest request) -> Result<BoundCall> {
            return BoundCall{[request = std::move(request)](CommandContext& ctx) {
              return answer(perform_repair(*ctx.app, request));
            }};
          }),
  });
}

}  // namespace helmwise
