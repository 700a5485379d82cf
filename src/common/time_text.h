#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "os/clock.h"
#include "os/result.h"

namespace helmwise {

// Whole seconds since 1970 in decimal; "0" for a clock set before 1970.
std::string unix_seconds_text(const os::Clock& clock = os::system_clock_source());

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z", the fraction only when it is not zero,
// as nanoseconds with trailing zeros removed.
Result<std::string> now_rfc3339(const os::Clock& clock = os::system_clock_source());
std::string now_rfc3339_or_epoch(const os::Clock& clock = os::system_clock_source());

// Nothing outside the years 0 to 9999.
std::optional<std::string> unix_seconds_to_rfc3339(int64_t seconds);
std::optional<std::string> format_rfc3339(int64_t seconds, uint32_t nanos);

}  // namespace helmwise
