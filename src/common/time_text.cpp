/*
 * Turns clock readings and Unix seconds into text. A reading is first cut into whole seconds and a
 * nanosecond remainder, and then one formatter checks the range and writes the UTC calendar form.
 * A time it cannot write comes back as an empty optional, a failure or the epoch text, depending
 * on the function called.
 */
#include "common/time_text.h"

#include <cstdio>

#include "common/failure_texts.h"

namespace helmwise {
namespace {
constexpr int64_t kFirstSecond = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z

struct Split {
  int64_t seconds;
  uint32_t nanos;
};

// Rounds down, so nanos stays in 0 to 999999999 before 1970 too: half a second before the epoch is
// -500000000 ns, which becomes {-1, 500000000}.
Split split(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --s;
  }
  return {s, static_cast<uint32_t>(rem)};
}
}  // namespace

std::optional<std::string> format_rfc3339(int64_t seconds, uint32_t nanos) {
  if (seconds < kFirstSecond || seconds > kLastSecond || nanos >= 1000000000) return std::nullopt;
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // Flooring rather than truncating keeps sod in 0 to 86399 for negative times: -1 falls on
  // 1969-12-31 with sod 86399, or 23:59:59.
  const sys_days day = floor<days>(at);
  const int64_t sod = (at - day).count();
  const year_month_day date(day);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                        static_cast<unsigned>(date.day()), static_cast<long long>(sod / 3600),
                        static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    char frac[16];
    // Padding to nine digits keeps the place value before the zeros are cut: 5000000 gives
    // "005000000" and then ".005".
    std::snprintf(frac, sizeof frac, "%09u", nanos);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

std::optional<std::string> unix_seconds_to_rfc3339(int64_t seconds) {
  return format_rfc3339(seconds, 0);
}

std::string unix_seconds_text(const os::Clock& clock) {
  Split s = split(clock.now());
  return std::to_string(s.seconds < 0 ? 0 : s.seconds);
}

Result<std::string> now_rfc3339(const os::Clock& clock) {
  Split s = split(clock.now());
  auto text = format_rfc3339(s.seconds, s.nanos);
  if (!text) return failure(kNowOutOfRange);
  return *text;
}

std::string now_rfc3339_or_epoch(const os::Clock& clock) {
  auto r = now_rfc3339(clock);
  return r ? r.value() : std::string("1970-01-01T00:00:00Z");
}

}  // namespace helmwise
