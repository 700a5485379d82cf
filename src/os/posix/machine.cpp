#include "os/machine.h"

#include <sys/utsname.h>

namespace helmwise::os {

MachineFacts current_machine_facts() {
  MachineFacts facts{"Linux", "unknown"};
  struct utsname u {};
  if (uname(&u) == 0) facts.architecture = u.machine;
  return facts;
}

bool environment_names_case_sensitive() { return true; }

}  // namespace helmwise::os
