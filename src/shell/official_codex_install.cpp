/*
 * The overview is built only after the install step succeeds; a failed install returns its own
 * failure instead.
 */
#include "shell/official_codex_install.h"

#include "codex_app/install_channel.h"
#include "diagnostics/system_status.h"

namespace helmwise {

Result<SystemOverview> install_official_codex(ipc::EventSink& app) {
  if (Status installed = install_official_codex_if_needed(app); !installed) {
    return std::move(installed).take_failure();
  }
  return build_system_status();
}

}  // namespace helmwise
