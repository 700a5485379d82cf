#include "shell/command_rows.h"

namespace helmwise {

// Commands for the system status, the Codex app and the lifecycle actions.
void register_codex_app_commands(CommandTable& table) { (void)table; }

}  // namespace helmwise
