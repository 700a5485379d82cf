#include "codex_account/account_import.h"
#include "codex_account/account_status.h"
#include "codex_account/connectivity.h"
#include "shell/failure_texts.h"
#include "shell/rows/rows.h"

namespace helmwise {

// Commands of the local Codex account view.
void register_codex_account_commands(CommandTable& table) {
  table.add({
      .name = "get_codex_account_status",
      .stage = "account_status",
      .task_failure_text = kAccountStatusTaskFailed,
      .bind = bind_no_args([](CommandContext&) { return answer(codex_account_status_task()); }),
  });
  table.add({
      .name = "import_codex_account",
      .gate = "account_import",
      .stage = "account_import",
      .task_failure_text = kAccountImportTaskFailed,
      .bind = bind_no_args([](CommandContext&) { return answer(codex_account_import_task()); }),
  });
  // Only reads remote services, but gated so it never runs beside an import.
  table.add({
      .name = "check_codex_connectivity",
      .gate = "account_connectivity",
      .stage = "account_connectivity",
      .task_failure_text = kConnectivityTaskFailed,
      .bind = bind_no_args([](CommandContext&) { return answer(codex_connectivity_task()); }),
  });
}

}  // namespace helmwise
