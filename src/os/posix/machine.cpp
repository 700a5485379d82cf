/*
 * Reports the architecture from uname, and probes device nodes for read and write access to tell
 * whether a GPU is usable.
 */
#include "os/machine.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace helmwise::os {

MachineFacts current_machine_facts() {
  MachineFacts facts{"Linux", "unknown"};
  struct utsname u {};
  if (uname(&u) == 0) facts.architecture = u.machine;
  return facts;
}

bool environment_names_case_sensitive() { return true; }

namespace {
bool can_open(const std::filesystem::path& device) {
  return ::access(device.c_str(), R_OK | W_OK) == 0;
}
}  // namespace

bool can_open_gpu(const std::filesystem::path& devices) {
  if (can_open(devices / "nvidiactl")) return true;
  std::error_code ec;
  // Both calls take ec, so a missing or unreadable folder ends the loop and yields false instead
  // of throwing.
  for (std::filesystem::directory_iterator it(devices / "dri", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD") && can_open(it->path())) return true;
  }
  return false;
}

}  // namespace helmwise::os
