#include "support/held_lock.h"

#include <poll.h>
#include <unistd.h>

#include "os/posix/native.h"

namespace helmwise::test {

LockHeldElsewhere::LockHeldElsewhere(const std::filesystem::path& file) {
  // --close: only flock(1) itself holds the lock, so it is free once that
  // one process has been reaped.
  auto child = os::spawn_piped(
      {"flock",
       {"--exclusive", "--close", file.string(), "sh", "-c", "echo held; exec sleep 120"}});
  if (!child) return;
  holder_ = std::move(*child);
  os::PipeReader out = holder_.take_stdout();
  pollfd pfd{os::NativeAccess::fd(out), POLLIN, 0};
  char byte = 0;
  held_ = ::poll(&pfd, 1, 10000) == 1 && ::read(pfd.fd, &byte, 1) == 1 && byte == 'h';
}

void LockHeldElsewhere::release() {
  holder_.kill_group();
  (void)holder_.wait();
  held_ = false;
}

}  // namespace helmwise::test
