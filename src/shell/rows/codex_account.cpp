#include "codex_account/account_status.h"
#include "shell/rows/rows.h"

namespace helmwise {

// Commands of the local Codex account view.
void register_codex_account_commands(CommandTable& table) {
  table.add({
      .name = "get_codex_account_status",
      .refusal_stage = "account_status",
      .stage = "account_status",
      .task_failure_text = "读取账号状态任务失败: ",
      .bind = bind_no_args([](CommandContext&) { return answer(codex_account_status_task()); }),
  });
}

}  // namespace helmwise
