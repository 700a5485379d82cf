/*
 * Drives the Codex usage request against a loopback HTTP server and checks what goes out, how the
 * answer is judged and which fields survive parsing. The fixture registers a canned reply for the
 * usage path, calls the fetch with a fixed clock, and can reduce the result to one line of text so
 * that a table of replies compares easily. The tests after it need no server: they cover the
 * client's time limits, a single usage window, the choice of base address and the time text. The
 * fixed clock makes each expected fetchedAt a constant.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "codex_account/failure_texts.h"
#include "codex_account/usage.h"
#include "common/url.h"
#include "support/fixed_clock.h"
#include "support/http_limits.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// 1,769,846,400 seconds after the epoch is 2026-01-31T08:00:00Z, the fetchedAt value the JSON
// expectations below spell out.
const test::FixedClock kUsageClock(1'769'846'400s);

class UsageFetchTest : public ::testing::Test {
 protected:
  Expected<AccountUsageV1, UsageFetchError> fetch(const test::Reply& reply,
                                                  std::optional<std::string> account = "acct-1",
                                                  std::string token = "at-1") {
    // Registered again on each call, so a test can loop over replies for the same path.
    server_.on("GET", "/backend-api/wham/usage", reply);
    // The base ends in two slashes but the route has one, so a request reaches its route only if
    // trailing slashes are dropped before the path is joined.
    return fetch_codex_usage(server_.url() + "/backend-api//", token, account, kUsageClock);
  }
  // The failure's text, or "ok".
  std::string outcome(const test::Reply& reply) {
    auto r = fetch(reply);
    if (r) return "ok";
    // The prefix keeps the error kind visible in the text, so a case fails when the message is
    // right but the kind is not.
    return (r.error().kind == UsageFetchError::Kind::AuthExpired ? "expired: " : "failed: ") +
           r.error().message;
  }

  test::TempHome home_;
  test::LoopbackServer server_;
};

TEST_F(UsageFetchTest, SendsTheFixedHeadersInOrder) {
  // An empty JSON array is accepted here: a reply that parses but holds no known field is still a
  // success.
  auto r = fetch(test::json(200, "[]"), "  acct-1 ");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(server_.request_count(), 1u);
  const test::RecordedRequest sent = server_.requests()[0];
  EXPECT_EQ(sent.request_line(), "GET /backend-api/wham/usage HTTP/1.1");
  test::Headers headers;
  for (const auto& h : sent.headers) {
    // Host depends on the address the server got at run time, so it is left out of the exact,
    // ordered comparison.
    if (h.first != "Host") headers.push_back(h);
  }
  EXPECT_THAT(headers, ElementsAre(Pair("Accept", "application/json"),
                                   Pair("User-Agent", "codex_cli_rs/0.9.16"),
                                   Pair("Authorization", "Bearer at-1"),
                                   // Blanks around a value are no part of it on the wire.
                                   Pair("chatgpt-account-id", "acct-1")));

  // No account id, or a blank one, sends no account header.
  for (const auto& account : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    ASSERT_TRUE(fetch(test::json(200, "{}"), account).ok());
    EXPECT_EQ(server_.requests().back().header("chatgpt-account-id"), std::nullopt);
  }
}

TEST_F(UsageFetchTest, RefusesUnsafeCredentialsBeforeSending) {
  // The length 3 is needed for the second token: without it the string would end before the NUL
  // and be a plain "at".
  for (const std::string& token :
       {std::string("at\r\nX-Evil: 1"), std::string("at\0", 3), std::string("at\x7f")}) {
    auto r = fetch(test::json(200, "{}"), "acct", token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kUsageCredentialsUnfit);
  }
  // Surrounding blanks are trimmed from an account id, but a line break at its end is refused, not
  // trimmed.
  EXPECT_FALSE(fetch(test::json(200, "{}"), "acct\n").ok());
  // The count covers the three tokens and the account id above: each was refused before a
  // connection carried anything.
  EXPECT_EQ(server_.request_count(), 0u);

  // A token never goes to plain http elsewhere than loopback.
  auto r =
      fetch_codex_usage("http://accounts.example.invalid/backend-api", "at-1", "a", kUsageClock);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message, StartsWith(kUsageInsecureBase));
}

TEST_F(UsageFetchTest, JudgesTheReply) {
  const std::string expired = "expired: " + std::string(kUsageAuthExpired);
  // Two bytes short of the limit, because the braces add two: "{" + body + "}" is exactly the
  // limit, and one more blank makes it limit + 1.
  const std::string body(kUsageBodyLimit - 2, ' ');
  struct Case {
    test::Reply reply;
    std::string outcome;
  };
  // 401 and 403 are judged by status alone, so a 403 with three million bytes that are no JSON
  // still reads as expired. A repeated key makes a 200 reply count as not JSON. Where the
  // connection breaks decides the last two: after the head, with 1 of 100 promised bytes, it is a
  // read failure; before any head the service counts as unreachable.
  const Case cases[] = {
      {test::json(401, "{}"), expired},
      {test::json(403, std::string(3'000'000, 'x')), expired},
      {test::json(404, "{}"), "failed: " + std::string(kUsageHttpStatus) + "404"},
      {test::json(500, "{}"), "failed: " + std::string(kUsageHttpStatus) + "500"},
      {test::json(200, ""), "failed: " + std::string(kUsageReplyNotJson)},
      {test::json(200, "{\"a\":1,\"a\":2}"), "failed: " + std::string(kUsageReplyNotJson)},
      {test::json(200, "{" + body + "}"), "ok"},  // exactly at the limit
      {test::json(200, "{" + body + " }"), "failed: " + std::string(kUsageReplyTooLarge)},
      {test::Reply().head(200, {{"Content-Length", "100"}}).raw("{").cut(),
       "failed: " + std::string(kUsageReadFailed)},
      {test::Reply().cut(), "failed: " + std::string(kUsageUnreachable)},
  };
  for (const Case& c : cases) EXPECT_THAT(outcome(c.reply), StartsWith(c.outcome));

  // With the server stopped, the same address refuses the connection, which must give the same
  // text as a reply cut before its head.
  server_.stop();
  EXPECT_THAT(outcome(test::json(200, "{}")),
              StartsWith("failed: " + std::string(kUsageUnreachable)));
}

TEST_F(UsageFetchTest, ATricklingReplyEndsWithinTheWholeExchangeLimit) {
  // A byte arrives every 100 ms, so a limit on silence alone would keep being renewed and the
  // reply would run its full 6 s. The text expected below names 500 ms, the limit on the complete
  // answer.
  const test::ScopedHttpLimits limits(500ms, 1s);
  const std::string body(60, ' ');  // 6 s at one byte per 100 ms
  EXPECT_EQ(outcome(test::Reply().head(200, {{"Content-Length", "60"}}).trickle(body, 100ms)),
            "failed: " + std::string(kUsageReadFailed) +
                "Operation timed out: no complete answer within 500 ms");
}

// Usage and the token refresh share it: 5 s to connect, 15 s of silence and
// for the whole answer, 8 s while sending.
TEST(AccountServiceClient, WaitsFiveFifteenAndEightSeconds) {
  const HttpClient client = account_service_client(*parse_url("https://chatgpt.com/backend-api"));
  EXPECT_EQ(client.options().connect_timeout, 5s);
  EXPECT_EQ(client.options().read_timeout, 15s);
  // An unset exchange limit falls back to the read limit, so either way of configuring 15 s
  // passes.
  EXPECT_EQ(client.options().exchange_timeout.value_or(client.options().read_timeout), 15s);
  EXPECT_EQ(client.options().write_timeout, 8s);
}

// Shows rounding and defaults together: 42.5 becomes 43, reset_at 1769850000 is 3600 s after the
// fixed clock and so 09:00, and a window whose used_percent is a string is dropped whole. A
// missing "unlimited" reads as false, and the unknown key "other" is ignored.
TEST_F(UsageFetchTest, ReadsTheFieldsItKnows) {
  auto r =
      fetch(test::json(200, R"({"rate_limit":{"allowed":false,"limit_reached":true,)"
                            R"("primary_window":{"used_percent":42.5,"limit_window_seconds":18000,)"
                            R"("reset_after_seconds":600,"reset_at":1769850000},)"
                            R"("secondary_window":{"used_percent":"7"}},)"
                            R"("credits":{"has_credits":true,"balance":"12.50"},"other":1})"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(
      to_json_value(*r).dump(),
      R"({"fetchedAt":"2026-01-31T08:00:00Z","allowed":false,"limitReached":true,)"
      R"("primaryWindow":{"usedPercent":43,"limitWindowSeconds":18000,"resetAfterSeconds":600,)"
      R"("resetAt":"2026-01-31T09:00:00Z"},"secondaryWindow":null,)"
      R"("credits":{"hasCredits":true,"unlimited":false,"balance":"12.50"}})");

  // Values of the wrong type count as absent: allowed falls back to true, limit_reached to false,
  // and credits that are no object become null.
  r = fetch(
      test::json(200, R"({"rate_limit":{"allowed":"no","limit_reached":null},"credits":"x"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_json_value(*r).dump(),
            R"({"fetchedAt":"2026-01-31T08:00:00Z","allowed":true,"limitReached":false,)"
            R"("primaryWindow":null,"secondaryWindow":null,"credits":null})");

  // The balance is taken as text only; the number 12.5 leaves it empty without spoiling the other
  // credit fields.
  r = fetch(test::json(200, R"({"credits":{"balance":12.5,"unlimited":true}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->credits, (UsageCreditsV1{false, true, std::nullopt}));
}

TEST(UsageWindow, ReadsEachKeyByItsRule) {
  struct Case {
    const char* window;
    std::optional<UsageWindowV1> expected;
  };
  // A percentage is rounded, then held within 0 to 100: 99.5 gives 100, 42.4 gives 42, -4.6 gives
  // 0. Without a numeric used_percent there is no window at all. The other keys must be integers:
  // 18000.0 and -1 give 0, and 1.7e9 gives no reset time. A reset time also has to be printable:
  // -62167219201 is one second before year 0000, and 9223372036854775808 is one past the signed
  // 64-bit range.
  const Case cases[] = {
      {R"({"used_percent":99.5})", UsageWindowV1{100, 0, 0, std::nullopt}},
      {R"({"used_percent":42.4})", UsageWindowV1{42, 0, 0, std::nullopt}},
      {R"({"used_percent":-4})", UsageWindowV1{0, 0, 0, std::nullopt}},
      {R"({"used_percent":-4.6})", UsageWindowV1{0, 0, 0, std::nullopt}},
      {R"({"used_percent":250})", UsageWindowV1{100, 0, 0, std::nullopt}},
      {R"({"used_percent":1e300})", UsageWindowV1{100, 0, 0, std::nullopt}},
      {R"({"used_percent":18446744073709551615})", UsageWindowV1{100, 0, 0, std::nullopt}},
      {R"({"used_percent":"50","limit_window_seconds":5})", std::nullopt},
      {R"({"limit_window_seconds":5})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"({"used_percent":1,"limit_window_seconds":18000.0,"reset_after_seconds":-1,"reset_at":0})",
       UsageWindowV1{1, 0, 0, "1970-01-01T00:00:00Z"}},
      {R"({"used_percent":1,"limit_window_seconds":18446744073709551615,"reset_at":1.7e9})",
       UsageWindowV1{1, 18446744073709551615u, 0, std::nullopt}},
      {R"({"used_percent":1,"reset_at":-62167219201})", UsageWindowV1{1, 0, 0, std::nullopt}},
      {R"({"used_percent":1,"reset_at":9223372036854775808})",
       UsageWindowV1{1, 0, 0, std::nullopt}},
      {R"({"used_percent":1,"reset_at":"1769850000"})", UsageWindowV1{1, 0, 0, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.window);
    ASSERT_TRUE(value.ok()) << c.window;
    EXPECT_EQ(parse_usage_window(&*value), c.expected) << c.window;
  }
  // A null pointer stands for a key the reply did not have.
  EXPECT_EQ(parse_usage_window(nullptr), std::nullopt);
}

TEST(AccountApiBase, TrimsTheOverrideOrUsesTheBuiltInBase) {
  test::TempHome home;
  EXPECT_EQ(resolve_account_api_base(), DEFAULT_ACCOUNT_API_BASE);
  // The second value holds an ideographic space, so trimming has to cover more than ASCII blanks.
  for (const char* blank : {"", "  \u3000 "}) {
    home.set_env("HELMWISE_ACCOUNT_API_BASE", blank);
    EXPECT_EQ(resolve_account_api_base(), DEFAULT_ACCOUNT_API_BASE);
  }
  // Only the blanks go; the trailing slash stays, since the fetch drops it when it joins the path.
  home.set_env("HELMWISE_ACCOUNT_API_BASE", " http://127.0.0.1:9/backend-api/ ");
  EXPECT_EQ(resolve_account_api_base(), "http://127.0.0.1:9/backend-api/");
}

TEST(CurrentTimeText, WholeSecondsInUtc) {
  // The fraction is cut off, not rounded: 0.999999999 s past 08:00:00 still prints 08:00:00.
  EXPECT_EQ(*current_time_text(test::FixedClock(1'769'846'400'999'999'999ns)),
            "2026-01-31T08:00:00Z");
  // A clock before 1970 is held at the epoch.
  EXPECT_EQ(*current_time_text(test::FixedClock(-5s)), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace helmwise
