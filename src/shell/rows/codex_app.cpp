#include "appearance/saved_look.h"
#include "codex_app/codex_process.h"
#include "shell/failure_texts.h"
#include "shell/official_codex_install.h"
#include "shell/rows/rows.h"

namespace helmwise {

// Commands that install, launch and restart the Codex app.
void register_codex_app_commands(CommandTable& table) {
  table.add({
      .name = "install_chatgpt_app",
      .gate = "install_chatgpt",
      .stage = "install_chatgpt",
      .task_failure_text = kInstallTaskFailed,
      .bind = bind_no_args(
          [](CommandContext& ctx) { return answer(install_official_codex(*ctx.app)); }),
  });

  table.add({
      .name = "launch_chatgpt",
      .stage = "launch_chatgpt",
      .task_failure_text = kLaunchTaskFailed,
      .bind = bind_no_args([](CommandContext&) { return answer_null(launch_codex_app()); }),
  });

  // A refusal by the gate is reported like a failed launch; the restart's
  // own failures under its own label.
  table.add({
      .name = "restart_chatgpt",
      .gate = "restart_chatgpt",
      .refusal_stage = "launch_chatgpt",
      .stage = "restart_chatgpt",
      .task_failure_text = kRestartTaskFailed,
      .bind = bind_no_args([](CommandContext&) { return answer_null(restart_codex_app()); }),
  });
}

}  // namespace helmwise
