/*
 * Checks how the usage and referral views are fetched from the platform, decoded and written out
 * again as JSON. A fake platform queues replies for a path, the fetch function under test asks for
 * them, and the result is either a record or nothing. The decode tables settle which bodies count
 * as readable, the pass-through tests pin the output text, and the last test looks at the requests
 * themselves. The fetch functions give no reason for a failure, so the tables can just ask whether
 * a value came back.
 */
#include "platform/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using test::FakePlatform;

constexpr const char* kUsagePath = "/api/v1/usage/me";
constexpr const char* kReferralsPath = "/api/v1/referrals/me";

// `readable` says whether the fetch must return a record; it says nothing about the record's
// values.
struct DecodeCase {
  const char* name;
  std::string body;
  bool readable;
};

// Runs every body through the platform as one reply each, in order.
template <class Fetch>
void expect_readable(const std::vector<DecodeCase>& cases, const char* path, Fetch fetch) {
  // Replies are matched to cases by position alone, so both loops must keep the same order and
  // each fetch must use up exactly one reply.
  FakePlatform platform;
  for (const DecodeCase& c : cases) platform.script_json("GET", path, 200, c.body);
  for (const DecodeCase& c : cases) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so that one run reports all
    // the wrong cases by name.
    EXPECT_EQ(fetch(platform.base(), "tok-abcdef").has_value(), c.readable) << c.name;
  }
}

TEST(PlatformUsageDecode, OnlyStrictSnakeCaseRecordsAreRead) {
  // Unknown keys are skipped whatever they hold, while a known key must have the right type and
  // appear once. Integers are signed 64-bit: 9223372036854775807 is read and one more is refused
  // instead of being wrapped or rounded. 1.0 and 1e2 are refused although they are whole numbers.
  // One bad list element loses the whole record.
  const std::vector<DecodeCase> cases = {
      {"empty object", "{}", true},
      {"camelCase key is skipped", R"({"tokensUsed":5})", true},
      {"unknown nested values are skipped", R"({"x":{"a":[1,{"b":null}]},"used":3,"y":[]})", true},
      {"i64 max", R"({"balance":9223372036854775807})", true},
      {"i64 min", R"({"balance":-9223372036854775808})", true},
      {"negative limit", R"({"limit":-1,"tokens_limit":-1})", true},
      {"i64 max + 1", R"({"balance":9223372036854775808})", false},
      {"i64 min - 1", R"({"balance":-9223372036854775809})", false},
      {"integer as float", R"({"used":1.0})", false},
      {"exponent", R"({"used":1e2})", false},
      {"integer as text", R"({"used":"1"})", false},
      {"null integer", R"({"used":null})", false},
      {"null text", R"({"day":null})", false},
      {"null list", R"({"models":null})", false},
      {"list as object", R"({"daily":{}})", false},
      {"duplicate day", R"({"day":"a","day":"b"})", false},
      {"duplicate key inside a list element", R"({"daily":[{"tokens":1,"tokens":2}]})", false},
      {"one bad model", R"({"models":[{"model":"m"},{"requests":1.5}]})", false},
      {"model that is not an object", R"({"models":["m"]})", false},
      {"second JSON value after the body", R"({} {})", false},
      {"not an object", "[]", false},
      {"null body", "null", false},
  };
  expect_readable(cases, kUsagePath, fetch_platform_usage);
}

TEST(PlatformReferralsDecode, OnlyStrictSnakeCaseRecordsAreRead) {
  // The invitee count is unsigned 64-bit, so it reaches 18446744073709551615 and refuses -1, while
  // the cents are signed. The rebate rate is a floating number and takes a plain 1. A commission's
  // settled_at may be null; its status may not.
  const std::vector<DecodeCase> cases = {
      {"empty object", "{}", true},
      {"u64 max invitees", R"({"invitee_count":18446744073709551615})", true},
      {"integer rebate rate", R"({"rebate_rate":1})", true},
      {"settled_at null", R"({"commissions":[{"settled_at":null}]})", true},
      {"negative invitee count", R"({"invitee_count":-1})", false},
      {"float invitee count", R"({"invitee_count":3.0})", false},
      {"rebate rate as text", R"({"rebate_rate":"0.1"})", false},
      {"cents i64 max + 1", R"({"pending_amount_cents":9223372036854775808})", false},
      {"commission status null", R"({"commissions":[{"status":null}]})", false},
      {"commission cents float", R"({"commissions":[{"amount_cents":100.0}]})", false},
      {"invitee created_at null", R"({"invitees":[{"created_at":null}]})", false},
      {"invitee that is not an object", R"({"invitees":[1]})", false},
      {"duplicate code", R"({"code":"a","code":"a"})", false},
      {"second JSON value after the body", R"({"code":"a"}1)", false},
  };
  expect_readable(cases, kReferralsPath, fetch_platform_referrals);
}

TEST(PlatformUsageDecode, FieldsArePassedThroughUnderTheirCamelCaseNames) {
  FakePlatform platform;
  // The reply has both tokens_used (1200) and tokensUsed (5), and the output must show 1200. The
  // second model and the second day leave out fields, to show what fills them.
  platform.script_json(
      "GET", kUsagePath, 200,
      R"({"day":" 2026-12-16 ","used":7,"limit":-1,"tokens_used":1200,)"
      R"("tokens_limit":50000,"balance":-3,"tokensUsed":5,)"
      R"("models":[{"model":"b","requests":2,"input_tokens":10,"output_tokens":20},)"
      R"({"model":"a"}],"daily":[{"day":"d2","requests":1,"tokens":9},{}]})");
  auto usage = fetch_platform_usage(platform.base(), "tok-abcdef");
  ASSERT_TRUE(usage.has_value());
  // Comparing the whole text pins key order as well as values. The lists keep the order of the
  // reply ("b" before "a"), blanks in the day stay, and -1 and -3 pass unchanged.
  EXPECT_EQ(
      to_json_value(*usage).dump(),
      R"({"day":" 2026-12-16 ","used":7,"limit":-1,"tokensUsed":1200,"tokensLimit":50000,)"
      R"("balance":-3,"models":[{"model":"b","requests":2,"inputTokens":10,"outputTokens":20},)"
      R"({"model":"a","requests":0,"inputTokens":0,"outputTokens":0}],)"
      R"("daily":[{"day":"d2","requests":1,"tokens":9},{"day":"","requests":0,"tokens":0}]})");

  // An empty object is a valid record of zeros, empty texts and empty lists, which is not the same
  // as a failed fetch.
  FakePlatform empty;
  empty.script_json("GET", kUsagePath, 200, "{}");
  usage = fetch_platform_usage(empty.base(), "tok-abcdef");
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(to_json_value(*usage).dump(),
            R"({"day":"","used":0,"limit":0,"tokensUsed":0,"tokensLimit":0,"balance":0,)"
            R"("models":[],"daily":[]})");
}

TEST(PlatformReferralsDecode, FieldsArePassedThroughUnderTheirCamelCaseNames) {
  FakePlatform platform;
  // The first commission has no settled_at, the second has little else. The markup in the email
  // and the negative settled amount check that values are neither escaped nor corrected.
  platform.script_json(
      "GET", kReferralsPath, 200,
      R"({"code":"INV1","invitee_count":2,"pending_amount_cents":150,"settled_amount_cents":-9,)"
      R"("rebate_rate":0.15,"invitees":[{"id":"u2","email":"<b>x</b>@y","name":"N",)"
      R"("plan":"pro","created_at":"t1"}],"commissions":[{"id":"c1","invitee_id":"u2",)"
      R"("plan":"pro","amount_cents":15,"recharge_amount_cents":150,"status":"pending",)"
      R"("created_at":"t2"},{"id":"c2","settled_at":"t3"}]})");
  auto referrals = fetch_platform_referrals(platform.base(), "tok-abcdef");
  ASSERT_TRUE(referrals.has_value());
  // A missing text comes out as "" and a missing number as 0, but a missing settledAt comes out as
  // null, so a reader can tell an open commission from a settled one.
  EXPECT_EQ(to_json_value(*referrals).dump(),
            R"({"code":"INV1","inviteeCount":2,"pendingAmountCents":150,"settledAmountCents":-9,)"
            R"("rebateRate":0.15,"invitees":[{"id":"u2","email":"<b>x</b>@y","name":"N",)"
            R"("plan":"pro","createdAt":"t1"}],"commissions":[{"id":"c1","inviteeId":"u2",)"
            R"("plan":"pro","amountCents":15,"rechargeAmountCents":150,"status":"pending",)"
            R"("createdAt":"t2","settledAt":null},{"id":"c2","inviteeId":"","plan":"",)"
            R"("amountCents":0,"rechargeAmountCents":0,"status":"","createdAt":"",)"
            R"("settledAt":"t3"}]})");

  // Zero and a whole-number rate are written as floats.
  EXPECT_EQ(to_json_value(PlatformReferralsV1{}).dump(),
            R"({"code":"","inviteeCount":0,"pendingAmountCents":0,"settledAmountCents":0,)"
            R"("rebateRate":0.0,"invitees":[],"commissions":[]})");
  // The field is a floating number, so the assigned 1 has to appear as 1.0 and not as an integer.
  PlatformReferralsV1 whole;
  whole.rebateRate = 1;
  EXPECT_THAT(to_json_value(whole).dump(), ::testing::HasSubstr(R"("rebateRate":1.0,)"));
}

TEST(PlatformViewsFetch, SendTheSessionTokenAndGiveNothingOnAnyFailure) {
  // The base has a path of its own, which must stay in front of the API path in both request
  // lines.
  FakePlatform platform("/base");
  platform.script_json("GET", kReferralsPath, 401, R"({"error":"expired"})");
  platform.script_json("GET", kUsagePath, 200, "{}");
  // The slashes added to the base must not show up in the request line checked below. The 401
  // gives an empty result, with its error text dropped.
  EXPECT_FALSE(fetch_platform_referrals(platform.base() + "//", " tok-abcdef ").has_value());
  EXPECT_TRUE(fetch_platform_usage(platform.base(), " tok-abcdef ").has_value());

  auto requests = platform.requests();
  // Asserted before the indexing below, which would run past the end if a request were missing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line(), "GET /base/api/v1/referrals/me HTTP/1.1");
  EXPECT_EQ(requests[1].request_line(), "GET /base/api/v1/usage/me HTTP/1.1");
  for (const auto& r : requests) {
    // The recorder drops trailing white space, as HTTP does.
    EXPECT_EQ(r.header("Authorization"), "Bearer  tok-abcdef");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.body, "");
  }

  // A token that cannot be a header is never sent; a remote plain-http base
  // never sees it.
  EXPECT_FALSE(fetch_platform_usage(platform.base(), "tok\nabc").has_value());
  EXPECT_FALSE(fetch_platform_usage("http://192.0.2.1:9", "tok-abcdef").has_value());
  // Still the two requests from above, so the token with the line break was refused before
  // anything was sent.
  EXPECT_EQ(platform.request_count(), 2u);
}

}  // namespace
}  // namespace helmwise
