/*
 * Writes each trace line whole and flushed under a lock, so lines from several threads do not mix.
 * The variable is read once, on the first call, and later changes to it have no effect.
 */
#include "desktop/trace.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "os/fs.h"

namespace helmwise::desktop {

bool trace_enabled() {
  static const bool enabled = [] {
    auto v = os::get_env("HELMWISE_DESKTOP_TRACE");
    return v && *v == "1";
  }();
  return enabled;
}

void trace(std::string_view line) {
  if (!trace_enabled()) return;
  static std::mutex mutex;
  std::string text = "helmwise-trace: " + std::string(line) + "\n";
  std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace helmwise::desktop
