/*
 * Names the system as Linux and takes the architecture from uname, keeping "unknown" if that call
 * fails.
 */
#include "os/platform.h"

#include <sys/utsname.h>

namespace helmwise::os {

PlatformFacts current_platform_facts() {
  PlatformFacts facts{"Linux", "unknown"};
  struct utsname u {};
  if (uname(&u) == 0) facts.architecture = u.machine;
  return facts;
}

bool environment_names_case_sensitive() { return true; }

}  // namespace helmwise::os
