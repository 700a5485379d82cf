#include "lifecycle/lifecycle.h"
#include "shell/failure_texts.h"
#include "shell/rows/rows.h"
#include "transactions/restore.h"

namespace helmwise {

// Commands that restore Codex's settings, take the gateway out of them and
// run the lifecycle actions.
void register_transactions_commands(CommandTable& table) {
  // Every rejection of the restore, the gate's included, is a "rollback" one.
  table.add({
      .name = "restore_codex_config",
      .gate = "restore_codex_config",
      .stage = "rollback",
      .task_failure_text = kRestoreTaskFailed,
      .bind = bind_no_args([](CommandContext&) { return answer(restore_latest_configuration()); }),
  });

  table.add({
      .name = "disconnect_router",
      .gate = "disconnect_router",
      .stage = "disconnect_router",
      .task_failure_text = kDisconnectTaskFailed,
      .bind = bind_no_args([](CommandContext&) { return answer(disconnect_from_router()); }),
  });

  table.add({
      .name = "get_lifecycle_status",
      .stage = "lifecycle_status",
      .task_failure_text = kLifecycleStatusTaskFailed,
      .bind = bind_no_args([](CommandContext&) { return answer(read_lifecycle_status()); }),
  });

  table.add({
      .name = "run_lifecycle_action",
      .gate = "lifecycle_action",
      .stage = "lifecycle_action",
      .task_failure_text = kLifecycleActionTaskFailed,
      .bind = bind_record_arg<LifecycleActionRequest>(
          "request", [](const LifecycleActionRequest& request,
                        CommandContext&) { return answer(perform_lifecycle_action(request)); }),
  });

  // Only an atomic swap and the start of the exit thread: no pool thread
  // needed, and no task that could fail on its own.
  table.add({
      .name = "complete_helmwise_uninstall_handoff",
      .gate = "helmwise_uninstall",
      .stage = "lifecycle_action",
      .runs_inline = true,
      .bind = bind_no_args(
          [](CommandContext& ctx) { return answer_null(finish_uninstall_handoff(*ctx.app)); }),
  });
}

}  // namespace helmwise
