/*
 * Checks how the client lists plans and upgrades to one, against a fake platform and a session
 * stored under a temporary home. Listing needs no login and turns a reply into records or one
 * fixed error. An upgrade reads the stored session, sends its token, and on success writes the
 * profile from the reply back beside that token. The tests therefore compare both the returned
 * result and the session loaded afterwards, since the two can differ when saving fails.
 */
#include "platform/plans.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform_token/failure_texts.h"
#include "platform_token/platform_api.h"
#include "support/fake_platform.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using test::FakePlatform;

constexpr const char* kPlans = "/api/v1/plans";
constexpr const char* kUpgrade = "/api/v1/plans/upgrade";
// The name and referral code are filled in so that a test can tell a replaced profile from one
// that was kept or merged.
const PlatformProfileV1 kFreeProfile{"u1", "a@b.c", "Ann", "free", std::nullopt, "REF"};

class PlatformPlansTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.set_env("HELMWISE_PLATFORM_API_BASE", platform_.base()); }
  fs::path state() const { return home_.local_app_data() / "Helmwise" / "runtime"; }
  // The default token is repeated literally in the expected header, stored session and redacted
  // text, so a change here has to be made there too.
  void log_in(const std::string& token = "tok-plans-1") {
    ASSERT_TRUE(
        save_platform_session(state(), {token, kFreeProfile}, platform_session_generation()).ok());
  }

  test::TempHome home_;
  FakePlatform platform_;
};

TEST_F(PlatformPlansTest, PlanRecordsAcceptEitherSpellingButNotBoth) {
  struct Case {
    const char* name;
    std::string plans;
    // One bad record makes the whole list unreadable. Counters must be written as integers: 1.0 is
    // refused although its value is whole, and 9223372036854775808 is one past the signed 64-bit
    // maximum.
    bool readable;
  } cases[] = {
      {"snake_case counters",
       R"([{"id":"p","daily_quota":50,"daily_tokens":-1,"monthly_credits":9}])", true},
      {"camelCase counters", R"([{"id":"p","dailyQuota":50}])", true},
      {"only an id", R"([{"id":"p"}])", true},
      {"no plans", "[]", true},
      {"both spellings", R"([{"id":"p","dailyQuota":1,"daily_quota":1}])", false},
      {"no id", R"([{"name":"n"}])", false},
      {"null name", R"([{"id":"p","name":null}])", false},
      {"fractional counter", R"([{"id":"p","monthly_credits":9.5}])", false},
      {"counter 1.0", R"([{"id":"p","dailyTokens":1.0}])", false},
      {"null counter", R"([{"id":"p","daily_quota":null}])", false},
      {"counter beyond i64", R"([{"id":"p","dailyQuota":9223372036854775808}])", false},
      {"plans not a list", R"({"id":"p"})", false},
      {"plans null", "null", false},
  };
  for (const Case& c : cases) {
    // The extra "other" key is in every reply, so the readable cases also show that unknown keys
    // are ignored.
    platform_.script_json("GET", kPlans, 200, R"({"other":1,"plans":)" + c.plans + "}");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plans = list_platform_plans();
    // The error is read only when the call failed, because a successful result has none to give.
    EXPECT_EQ(plans.ok(), c.readable) << (plans.ok() ? "" : plans.error());
    if (!c.readable) {
      EXPECT_EQ(plans.error(), std::string(kPlatformInvalidJson));
    }
  }

  // A missing list is an error, whereas the empty list above is a valid answer.
  platform_.script_json("GET", kPlans, 200, R"({"plan":[]})");
  auto none = list_platform_plans();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), std::string(kPlatformInvalidJson));
}

TEST_F(PlatformPlansTest, PlansAreAnsweredInOrderUnderCamelCaseKeys) {
  // The repeated "pro" must survive as two entries, and markup in a name passes through unescaped.
  // The spellings may be mixed within a record as long as no single counter uses both.
  platform_.script_json("GET", kPlans, 200,
                        R"({"plans":[{"id":"pro","name":"<i>Pro</i>","description":"d",)"
                        R"("daily_quota":50,"dailyTokens":-1,"monthly_credits":2900},)"
                        R"({"id":"pro"},{"id":"free"}]})");
  auto plans = list_platform_plans();
  ASSERT_TRUE(plans.ok()) << plans.error();
  EXPECT_EQ(to_json_value(*plans).dump(),
            R"([{"id":"pro","name":"<i>Pro</i>","description":"d","dailyQuota":50,)"
            R"("dailyTokens":-1,"monthlyCredits":2900},{"id":"pro","name":"","description":"",)"
            R"("dailyQuota":0,"dailyTokens":0,"monthlyCredits":0},{"id":"free","name":"",)"
            R"("description":"","dailyQuota":0,"dailyTokens":0,"monthlyCredits":0}])");
  auto requests = platform_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);  // no login needed
}

TEST_F(PlatformPlansTest, UpgradeStoresTheReturnedProfileWithTheSameToken) {
  log_in();
  // The reply says "free" although " pro " was asked for, so the test can tell that the stored
  // plan comes from the reply and not from the request.
  platform_.script_json("POST", kUpgrade, 200,
                        R"({"user":{"id":"u1","email":"a@b.c","plan":"free"},"balance":10})");
  auto result = upgrade_platform_plan(state(), " pro ");
  ASSERT_TRUE(result.ok()) << result.error();
  // The name is empty, not "Ann": the returned profile replaces the old one whole, and fields it
  // lacks are not carried over.
  const PlatformProfileV1 returned{"u1", "a@b.c", "", "free", std::nullopt, ""};
  EXPECT_EQ(to_json_value(*result).dump(),
            R"({"profile":{"id":"u1","email":"a@b.c","name":"","plan":"free",)"
            R"("planExpiresAt":null,"referralCode":""},"balance":10,"charged":0})");
  EXPECT_EQ(load_platform_session(state()), (PlatformSession{"tok-plans-1", returned}));

  auto requests = platform_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The plan id goes out with its blanks; the client does not trim it.
  EXPECT_EQ(requests[0].body, R"({"plan":" pro "})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-plans-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(PlatformPlansTest, UpgradeFailuresLeaveTheSessionAlone) {
  auto none = upgrade_platform_plan(state(), "pro");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), std::string(kPlatformLoginRequired));
  EXPECT_EQ(platform_.request_count(), 0u);

  log_in();
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Covers 200 replies that can't be read as well as refusals. The platform's own message is
    // passed on, but the session token inside it is replaced by [redacted].
    std::string text;
  } cases[] = {
      {"no user", 200, R"({"balance":1,"charged":1})", std::string(kPlatformInvalidJson)},
      {"null charged", 200, R"({"user":{"id":"u","email":"e"},"charged":null})",
       std::string(kPlatformInvalidJson)},
      {"401 keeps the session", 401, "", kPlatformWrongLogin},
      {"insufficient balance", 402, R"({"error":"余额不足"})", "余额不足"},
      {"a text echoing the token", 400, R"({"error":"bad tok-plans-1"})", "bad [redacted]"},
  };
  for (const Case& c : cases) platform_.script_json("POST", kUpgrade, c.status, c.body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = upgrade_platform_plan(state(), "pro");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.text);
    // Checked after each case because the next one needs the login: had the 401 cleared the
    // session, the 402 case would stop at the login error.
    EXPECT_EQ(load_platform_session(state()), (PlatformSession{"tok-plans-1", kFreeProfile}));
  }
}

TEST_F(PlatformPlansTest, AnUnwritableStateFolderDoesNotUndoTheUpgrade) {
  // Must come before the fault is set, since logging in writes the session itself.
  log_in();
  platform_.script_json("POST", kUpgrade, 200,
                        R"({"user":{"id":"u1","email":"a@b.c","plan":"pro"},"charged":2900})");
  {
    // The block limits the fault to the upgrade call, so the load after it reads the folder
    // normally.
    test::ScopedFaultHook fault({"create", "", EACCES});
    auto result = upgrade_platform_plan(state(), "pro");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->profile.plan, "pro");
    EXPECT_EQ(result->charged, 2900);
  }
  // The caller got "pro" and the charge, while the disk still holds the old profile: a failed save
  // is not reported as a failed upgrade, because the platform has already carried it out.
  EXPECT_EQ(load_platform_session(state())->profile, kFreeProfile);
}

}  // namespace
}  // namespace helmwise
