#include "contracts/requests.h"

#include <gtest/gtest.h>

namespace helmwise {
namespace {

// The decoder sees the argument's own value and words only the reason; the
// command layer adds the command and key (tests/unit/shell).
TEST(Requests, ValueDecoderGivesTheBareReason) {
  auto value = json::parse("[]");
  ASSERT_TRUE(value.ok());
  auto r = decode_request_value<RepairRunRequest>(*value);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid length 0, expected struct RepairRunRequest with 2 elements");
}

}  // namespace
}  // namespace helmwise
