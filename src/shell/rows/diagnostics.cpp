#include "diagnostics/system_status.h"
#include "shell/rows/rows.h"

namespace helmwise {

// Commands for the system status and the checks behind it.
void register_diagnostics_commands(CommandTable& table) {
  table.add({
      .name = "get_system_status",
      .refusal_stage = "system_status",
      .stage = "system_status",
      .task_failure_text = "读取状态失败: ",
      .bind = bind_no_args([](CommandContext&) { return answer(build_system_status()); }),
  });
}

}  // namespace helmwise
