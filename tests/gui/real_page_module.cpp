// The window host over a staged copy of the real front end (with the probe
// script added) and the program's own command table, plus the report row.
// Never part of the program.

#include <cstdlib>

#include "desktop/start_up.h"
#include "os/file.h"
#include "report_row.h"
#include "shell/rows/rows.h"

extern "C" {
GResource* helmwise_frontend_get_resource(void);
void helmwise_frontend_register_resource(void);
}

namespace {

helmwise::CommandTable real_commands() {
  helmwise::CommandTable table = helmwise::build_command_table();
  // A loopback theme gallery in place of the public one, when the test has one.
  if (const char* gallery = std::getenv("HELMWISE_GUI_GALLERY")) {
    helmwise::register_appearance_commands(table, gallery);
  }
  table.add(helmwise::test::report_row());
  return table;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int helmwise_window_main(
    int argc, char** argv, helmwise::os::File* instance_socket) {
  helmwise_frontend_register_resource();
  helmwise::desktop::WindowModule module;
  module.frontend = helmwise_frontend_get_resource();
  module.commands = real_commands;
  return helmwise::desktop::run_window_app(argc, argv, std::move(*instance_socket), module);
}
