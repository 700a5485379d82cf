#include "shell/app_entry.h"

#include <cstdio>

#include "helmwise/build_config.h"

namespace helmwise {

int run_application(int, char**) {
  // The window host arrives as its own module; until then the program only
  // serves as Codex's token helper.
  std::fprintf(stderr, "%s %s: this build has no window yet; it serves as Codex's token helper.\n",
               build::kProductName, build::kVersion);
  return 0;
}

}  // namespace helmwise
