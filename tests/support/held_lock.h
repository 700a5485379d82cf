#pragma once

#include <filesystem>

#include "os/process.h"

namespace helmwise::test {

// A lock file held by a process of its own (flock(1)) from construction,
// once it reports the lock taken, until destruction kills it; `held` says
// whether it took the lock within a few seconds. Stands in for another
// instance of the program at work.
class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(const std::filesystem::path& file);
  ~LockHeldElsewhere() { release(); }
  LockHeldElsewhere(const LockHeldElsewhere&) = delete;
  LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

  bool held() const { return held_; }
  // Ends the holder; the lock is free once this returns.
  void release();

 private:
  os::Child holder_;
  bool held_ = false;
};

}  // namespace helmwise::test
