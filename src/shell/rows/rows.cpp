#include "shell/rows/rows.h"

namespace helmwise {

CommandTable build_command_table() {
  CommandTable table;
  // Each subsystem adds its rows from its own rows file.
  register_diagnostics_commands(table);
  register_setup_commands(table);
  register_codex_app_commands(table);
  register_transactions_commands(table);
  register_appearance_commands(table);
  register_codex_account_commands(table);
  register_platform_commands(table);
  register_updater_commands(table);
  return table;
}

}  // namespace helmwise
