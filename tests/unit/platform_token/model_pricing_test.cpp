/*
 * Checks how the public model price list is fetched and turned into a table ordered by model name.
 * Replies come from a fake platform, mostly one per case through a small helper, and the result is
 * compared as an optional. An empty table and no table are different outcomes: the first means
 * that the list was read and held nothing, the second that something went wrong. Further tests
 * cover the request itself, the time limit and the limit on the body's size.
 */
#include "platform_token/model_pricing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/fake_platform.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using test::FakePlatform;

constexpr const char* kPricing = "/api/v1/models/pricing";

// Each call has a platform of its own with a single scripted reply, so no case can use up the
// reply meant for another.
std::optional<ModelPriceTable> fetch_reply(test::Reply reply) {
  FakePlatform platform;
  platform.script("GET", kPricing, std::move(reply));
  return fetch_model_pricing(platform.base());
}

TEST(ModelPricing, RequestsThePublicPriceListUnderTheBase) {
  test::TempHome home;
  // One, two or no slashes after the base must lead to the same target, without a doubled slash.
  for (std::string tail : {"", "/", "//"}) {
    FakePlatform platform;
    platform.script_json("GET", kPricing, 200, R"({"prices":[]})");
    SCOPED_TRACE(platform.base() + tail);
    // Comparing with an empty table also fails for nullopt, so this shows that the list was really
    // read.
    EXPECT_EQ(fetch_model_pricing(platform.base() + tail), ModelPriceTable{});
    ASSERT_EQ(platform.request_count(), 1u);
    const auto seen = platform.requests()[0];
    EXPECT_EQ(seen.target, kPricing);
    EXPECT_EQ(seen.header("Accept"), "application/json");
    // The price list is public, so the request must go out without any credentials.
    EXPECT_EQ(seen.header("Authorization"), std::nullopt);
  }
}

TEST(ModelPricing, TableIsOrderedByNameAndTheLaterDuplicateWins) {
  test::TempHome home;
  auto table = fetch_reply(test::json(200, R"({"other":1,"prices":[
      {"model":"zeta","input_per_k":1,"output_per_k":2.5},
      {"model":"alpha","input_per_k":0.1,"unknown":"x"},
      {"model":"zeta","input_per_k":3,"output_per_k":4},
      {"model":"","input_per_k":-1,"output_per_k":-2},
      {"model":"Beta","output_per_k":18446744073709551615}]})"));
  ASSERT_TRUE(table.has_value());
  // Names sort by byte value, so the empty name comes first and "Beta" stands before "alpha". The
  // second "zeta" replaces both prices of the first, and a missing price is 0. The largest 64-bit
  // integer is read as a double, as on the expected side.
  const ModelPriceTable expected = {
      {"", {-1, -2}},
      {"Beta", {0, 18446744073709551615.0}},
      {"alpha", {0.1, 0}},
      {"zeta", {3, 4}},
  };
  EXPECT_EQ(*table, expected);
  EXPECT_EQ(collect_price_map({}), ModelPriceTable{});
}

TEST(ModelPricing, AnythingWrongGivesNoTable) {
  test::TempHome home;
  // A valid list under 201 is refused as well, so success here means status 200. The model name is
  // required; a price may be missing but not null or text. The long "pad" value is cut inside its
  // quotes by the size limit, which leaves broken JSON. The last reply promises 90 bytes and
  // closes early.
  const test::Reply no_table[] = {
      test::json(404, R"({"prices":[]})"),
      test::json(500, R"({"prices":[]})"),
      test::json(204, ""),
      test::json(201, R"({"prices":[]})"),
      test::json(200, ""),
      test::json(200, R"({"prices":null})"),
      test::json(200, R"({"prices":{}})"),
      test::json(200, R"({"prices":[{"input_per_k":1}]})"),
      test::json(200, R"({"prices":[{"model":"m","input_per_k":null}]})"),
      test::json(200, R"({"prices":[{"model":"m","input_per_k":"0.5"}]})"),
      test::json(200, R"({"prices":[{"model":"m","model":"n"}]})"),
      // Not a finite number: the reader refuses it rather than keep infinity.
      test::json(200, R"({"prices":[{"model":"m","input_per_k":1e400}]})"),
      test::json(200, R"({"prices":[],"pad":")" + std::string(300000, 'x') + R"("})"),
      test::Reply().head(200, {{"Content-Length", "90"}}).raw(R"({"prices":[)").cut(),
  };
  for (std::size_t i = 0; i < std::size(no_table); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fetch_reply(no_table[i]), std::nullopt);
  }
  // A connection that fails gives the same empty result as a bad reply.
  EXPECT_EQ(fetch_model_pricing("http://127.0.0.1:1"), std::nullopt);
}

// A host that keeps sending a byte now and then never trips the silence
// limit; the limit on the whole request ends it, and that means no prices.
TEST(ModelPricing, TheWholeRequestHasALimit) {
  using namespace std::chrono_literals;
  test::TempHome home;
  // These are 13 bytes, so at 60 ms apiece the body takes about 0.8 s: well past 300 ms and far
  // inside the default limit.
  const std::string list = R"({"prices":[]})";
  const test::Reply slow_body = test::Reply()
                                    .head(200, {{"Content-Type", "application/json"},
                                                {"Content-Length", std::to_string(list.size())}})
                                    .trickle(list, 60ms);
  const test::Reply late_head = test::Reply().stall(1500ms).append(test::json(200, list));
  // The slow reply serves two cases, so the table points to the replies, which outlive it.
  struct Case {
    const char* label;
    const test::Reply* reply;
    std::chrono::milliseconds limit;
    bool table;
  } cases[] = {
      {"slow body inside the limit", &slow_body, kPriceRequestLimit, true},
      {"slow body past the limit", &slow_body, 300ms, false},
      {"late head past the limit", &late_head, 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakePlatform platform;
    platform.script("GET", kPricing, *c.reply);
    const auto table = fetch_model_pricing(platform.base(), c.limit);
    EXPECT_EQ(table.has_value(), c.table);
  }
  // The first case would pass with any limit above about a second, so the value itself is pinned
  // here.
  EXPECT_EQ(kPriceRequestLimit, 12s);
}

TEST(ModelPricing, EmptyListsAndACompleteLeadingDocumentGiveATable) {
  test::TempHome home;
  // A missing list counts as empty, unlike the null list refused above.
  EXPECT_EQ(fetch_reply(test::json(200, "{}")), ModelPriceTable{});
  EXPECT_EQ(fetch_reply(test::json(200, R"({"prices":[]})")), ModelPriceTable{});
  // Only the first 262,144 bytes are read; here they already hold the list.
  auto long_tail = fetch_reply(
      test::json(200, R"({"prices":[{"model":"m","input_per_k":2}]})" + std::string(300000, ' ')));
  // The cut falls within trailing blanks, so what was read is still a complete document. In the
  // "pad" case above the same cut falls inside a text.
  EXPECT_EQ(long_tail, (ModelPriceTable{{"m", {2, 0}}}));
}

}  // namespace
}  // namespace helmwise
