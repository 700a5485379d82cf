/*
 * Runs a callback in a forked child under another user and reports its exit status.
 */
#include "support/other_user.h"

#include <sys/wait.h>
#include <unistd.h>

namespace helmwise::test {

int as_other_user(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group changes first, while the child still may.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace helmwise::test
