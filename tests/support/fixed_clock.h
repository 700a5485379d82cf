#pragma once

#include <chrono>

#include "os/clock.h"

namespace helmwise::test {

// A system clock that stands still at a given time since 1970 (before it
// when negative); steady time and sleeps are of no interest to its users.
class FixedClock final : public os::Clock {
 public:
  explicit FixedClock(std::chrono::nanoseconds since_epoch) : at_(since_epoch) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(at_));
  }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds) const override {}

 private:
  std::chrono::nanoseconds at_;
};

}  // namespace helmwise::test
