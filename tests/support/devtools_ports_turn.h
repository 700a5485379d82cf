#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace helmwise::test {

// The DevTools ports (9335-9345) are the machine's, not one build's: the
// test runs of two builds side by side (make test's lanes) would meet there,
// and ctest's resource lock orders only the tests of one run. A test that
// gives Codex one of those ports, or holds them, holds this turn while it
// lives: a lock on one file every run opens (never handed to a child, which
// could keep it past the test).
class DevtoolsPortsTurn {
 public:
  static constexpr const char* kLockFile = "/tmp/helmwise-test-devtools-ports.lock";

  // Opened without O_CREAT first: where /tmp protects files of other
  // users, creating opens of one another user made are refused.
  DevtoolsPortsTurn() : fd_(::open(kLockFile, O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) fd_ = ::open(kLockFile, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DevtoolsPortsTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  DevtoolsPortsTurn(const DevtoolsPortsTurn&) = delete;
  DevtoolsPortsTurn& operator=(const DevtoolsPortsTurn&) = delete;

 private:
  int fd_;
};

}  // namespace helmwise::test
