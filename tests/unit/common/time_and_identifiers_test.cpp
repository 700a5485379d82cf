/*
 * Checks time formatting against clocks frozen at chosen instants, then the identifier filter, the
 * UUID makers and the SHA-256 helper by direct calls. The fixed clock stands in for the system
 * clock, so each expected time is an exact string. Random UUIDs have no exact text, so only their
 * form and the difference between two of them are tested.
 */
#include <gtest/gtest.h>

#include "common/identifiers.h"
#include "common/time_text.h"

namespace helmwise {
namespace {
using namespace std::chrono;

// now() gives the same instant for the object's whole life; sleep_for returns at once and does not
// advance it.
class FixedClock : public os::Clock {
 public:
  explicit FixedClock(system_clock::time_point t) : t_(t) {}
  system_clock::time_point now() const override { return t_; }
  steady_clock::time_point steady_now() const override { return {}; }
  void sleep_for(nanoseconds) const override {}

 private:
  system_clock::time_point t_;
};

TEST(TimeText, SecondsToRfc3339Range) {
  EXPECT_EQ(unix_seconds_to_rfc3339(0), "1970-01-01T00:00:00Z");
  // The last second with a four-digit year; one more gives nullopt.
  EXPECT_EQ(unix_seconds_to_rfc3339(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(unix_seconds_to_rfc3339(253402300800), std::nullopt);
  EXPECT_EQ(unix_seconds_to_rfc3339(-62167219200), "0000-01-01T00:00:00Z");
  EXPECT_EQ(unix_seconds_to_rfc3339(-62167219201), std::nullopt);
  EXPECT_EQ(unix_seconds_to_rfc3339(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(unix_seconds_to_rfc3339(-1), "1969-12-31T23:59:59Z");
}

TEST(TimeText, FractionOnlyWhenNotZero) {
  auto base = system_clock::time_point(seconds(1700000000));
  EXPECT_EQ(now_rfc3339(FixedClock(base)).value(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(now_rfc3339(FixedClock(base + milliseconds(120))).value(), "2023-11-14T22:13:20.12Z");
  // Needs a system_clock with nanosecond ticks; a coarser one would not compile here.
  EXPECT_EQ(now_rfc3339(FixedClock(base + nanoseconds(5))).value(),
            "2023-11-14T22:13:20.000000005Z");
  EXPECT_EQ(unix_seconds_text(FixedClock(base + milliseconds(999))), "1700000000");
}

TEST(TimeText, ClockBeforeEpoch) {
  FixedClock before(system_clock::time_point(seconds(-5)));
  // Five seconds before 1970 is clamped to 0 here, while the RFC 3339 text still goes below the
  // epoch.
  EXPECT_EQ(unix_seconds_text(before), "0");
  EXPECT_EQ(now_rfc3339(before).value(), "1969-12-31T23:59:55Z");
  EXPECT_EQ(format_rfc3339(253402300799, 500000000), "9999-12-31T23:59:59.5Z");
}

TEST(Identifiers, SafeIdentifier) {
  struct Case {
    const char* text;
    size_t max;
    bool ok;
  } cases[] = {
      {"ver_abc-1.2", 64, true}, {"", 64, false},    {"abcd", 3, false}, {"abc", 3, true},
      {"a b", 64, false},        {"a/b", 64, false}, {"é", 64, false},   {"a\\b", 64, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_identifier(c.text, c.max), c.ok) << c.text;
}

TEST(Identifiers, UuidFormAndSha256) {
  std::string u = new_uuid_string();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  EXPECT_EQ(u[14], '4');
  // The variant digit: its top bits are 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(u, new_uuid_string());
  EXPECT_EQ(new_uuid_simple().size(), 32u);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace helmwise
