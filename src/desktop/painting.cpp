/*
 * Puts WebKit's painting on the CPU when no GPU opens; with one, the environment stays untouched.
 */
#include "desktop/painting.h"

#include "os/fs.h"
#include "os/machine.h"

namespace helmwise::desktop {

bool choose_painting(const std::filesystem::path& devices) {
  return !os::can_open_gpu(devices) && os::set_env_default("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
}

}  // namespace helmwise::desktop
