#pragma once

#include <chrono>

namespace helmwise::os {

// The one source of time for code whose waits or time texts tests need to
// control. Production code uses system_clock_source().
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
};

const Clock& system_clock_source();

}  // namespace helmwise::os
