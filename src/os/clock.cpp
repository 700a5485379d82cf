/*
 * Puts the Clock interface on top of the standard library's real clocks and the thread's own
 * sleep, and hands out one shared instance, built on the first call.
 */
#include "os/clock.h"

#include <thread>

namespace helmwise::os {
namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
};
}  // namespace

const Clock& system_clock_source() {
  static const SystemClock clock;
  return clock;
}

}  // namespace helmwise::os
