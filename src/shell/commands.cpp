#include "shell/command_table.h"

namespace helmwise {

CommandTable build_command_table() {
  CommandTable table;
  // Each subsystem adds its rows here as its work lands.
  return table;
}

}  // namespace helmwise
