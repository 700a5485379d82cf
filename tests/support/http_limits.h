#pragma once

#include <chrono>

#include "common/http.h"

namespace helmwise::test {

// Shrinks the whole-exchange limit of bounded answers and the low-speed
// window of downloads for every request in one scope, so a trickling server
// is shown to end a request without waiting the program's minutes. The
// low-speed byte figure stays the program's own.
class ScopedHttpLimits {
 public:
  ScopedHttpLimits(std::chrono::milliseconds exchange_timeout,
                   std::chrono::milliseconds low_speed_window) {
    set_http_limits_override(HttpLimitsOverride{exchange_timeout, low_speed_window});
  }
  ~ScopedHttpLimits() { set_http_limits_override(std::nullopt); }
  ScopedHttpLimits(const ScopedHttpLimits&) = delete;
  ScopedHttpLimits& operator=(const ScopedHttpLimits&) = delete;
};

}  // namespace helmwise::test
