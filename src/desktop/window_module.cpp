// The window host's one entry point, loaded by the executable at run time.

#include "desktop/start_up.h"
#include "os/file.h"
#include "shell/rows/rows.h"
#include "shell/window_entry.h"

extern "C" {
GResource* helmwise_frontend_get_resource(void);
void helmwise_frontend_register_resource(void);

__attribute__((visibility("default"))) int helmwise_window_main(
    int argc, char** argv, helmwise::os::File* instance_socket) {
  // The front end's resources are registered before run_window_app loads assets from them.
  helmwise_frontend_register_resource();
  helmwise::desktop::WindowModule module;
  module.frontend = helmwise_frontend_get_resource();
  // Passed on uncalled: run_window_app builds the table after the painting choice has set the
  // environment. The caller's socket is moved from in the next step.
  module.commands = helmwise::build_command_table;
  return helmwise::desktop::run_window_app(argc, argv, std::move(*instance_socket), module);
}
}

static_assert(sizeof(&helmwise_window_main) == sizeof(helmwise::WindowEntry));
