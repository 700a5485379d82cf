/*
 * Runs account, plan and payment commands through a harness process against a scripted HTTP
 * platform and checks the JSON answers. The fixture points HELMWISE_PLATFORM_API_BASE at the fake;
 * each test then scripts the routes it needs, starts its harness, sends numbered requests and
 * picks the answers out by id. Environment and routes are set before the harness that depends on
 * them starts. Refusals from the commands themselves carry a stage and a detail text, while
 * refusals of badly typed arguments arrive as a plain string.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/failure_texts.h"
#include "common/strict_json.h"
#include "ipc/failure_texts.h"
#include "platform/failure_texts.h"
#include "platform_token/failure_texts.h"
#include "platform_token/platform_api.h"
#include "support/fake_platform.h"
#include "support/harness_process.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
using namespace std::chrono_literals;
using json::Value;

// Spliced in as raw JSON, both as the whole users/me body and nested under "user" in the login
// reply, so it must stay a complete object.
constexpr const char* kProfileWire = R"({"id":"u1","email":"a@b.c","name":"Ann"})";

class PlatformCommands : public ::testing::Test {
 protected:
  void SetUp() override { home_.set_env("HELMWISE_PLATFORM_API_BASE", platform_.base()); }

  // Scripts the three reads behind an account status. Referrals and usage answer empty objects, so
  // whatever the status shows for them has to come from defaults.
  void script_status() {
    platform_.script_json("GET", "/api/v1/users/me", 200, kProfileWire);
    platform_.script_json("GET", "/api/v1/referrals/me", 200, "{}");
    platform_.script_json("GET", "/api/v1/usage/me", 200, "{}");
  }

  test::TempHome home_;
  test::FakePlatform platform_;
};

// Matching by id lets a test send several requests first and read the answers in whatever order
// suits its checks.
Value answer(test::HarnessProcess& h, int id) {
  return h.wait_for(test::HarnessProcess::answer_to(id), 30s);
}

// The fatal assertions leave only this helper, so the calling test carries on after a failure. The
// object check comes first because the lookups below it go by key.
void expect_rejected_exactly(const Value& a, const std::string& stage, const std::string& detail) {
  ASSERT_TRUE(a.is_object());
  ASSERT_FALSE(a["ok"].get<bool>()) << a.dump();
  EXPECT_EQ(a["error"]["stage"], stage) << a.dump();
  EXPECT_EQ(a["error"]["technical"]["detail"], detail) << a.dump();
}

TEST_F(PlatformCommands, LoginStatusAndLogoutAnswerTheAccountStatus) {
  platform_.script_json(
      "POST", "/api/v1/users/login", 200,
      R"({"user":)" + std::string(kProfileWire) + R"(,"token":{"token":"tok-1"}})");
  script_status();
  test::HarnessProcess h(HELMWISE_HARNESS);
  // The texts reach the work untrimmed; the work trims the email only.
  h.send(1, "platform_login", {{"request", {{"email", " a@b.c "}, {"password", " pw "}}}});
  Value login = answer(h, 1);
  ASSERT_TRUE(login["ok"].get<bool>()) << login.dump();
  EXPECT_EQ(login["value"]["loggedIn"], true);
  EXPECT_EQ(login["value"]["token"], "tok-1");
  // Index 0 shows the login was the first call to reach the platform. The email lost its spaces
  // while " pw " kept both of its own.
  EXPECT_EQ(platform_.requests().at(0).body, R"({"email":"a@b.c","password":" pw "})");

  h.send(2, "get_platform_account_status", Value::object());
  Value status = answer(h, 2);
  ASSERT_TRUE(status["ok"].get<bool>()) << status.dump();
  EXPECT_EQ(status["value"]["message"], "已登录Helmwise账号");
  // The scripted usage body is "{}", yet the answer holds an empty list here and not null.
  EXPECT_EQ(status["value"]["usage"]["models"], Value::array());

  h.send(3, "platform_logout", Value::object());
  Value logout = answer(h, 3);
  ASSERT_TRUE(logout["ok"].get<bool>()) << logout.dump();
  EXPECT_EQ(logout["value"]["message"], "已退出Helmwise账号");
  EXPECT_EQ(logout["value"]["profile"], nullptr);
}

TEST_F(PlatformCommands, FailuresCarryTheirStages) {
  // The empty body leaves only status 409 to tell the command that the email is taken.
  platform_.script_json("POST", "/api/v1/users/register", 409, "");
  test::HarnessProcess h(HELMWISE_HARNESS);
  // The blank email is empty once trimmed, so the login is refused even though a password is
  // given.
  h.send(1, "platform_login", {{"request", Value::array({" ", "pw"})}});  // by position
  expect_rejected_exactly(answer(h, 1), "platform_login", kLoginFieldsMissing);
  h.send(2, "platform_register",
         {{"request", {{"email", "a@b.c"}, {"name", "N"}, {"password", "password1"}}}});
  expect_rejected_exactly(answer(h, 2), "platform_register", kPlatformEmailTaken);

  // Both variables go before the second harness starts; the one already running keeps the
  // environment it was started with.
  home_.set_env("HOME", std::nullopt);
  home_.set_env("LOCALAPPDATA", std::nullopt);
  test::HarnessProcess homeless(HELMWISE_HARNESS);
  homeless.send(1, "get_platform_account_status", Value::object());
  homeless.send(2, "platform_logout", Value::object());
  // Status and logout share the stage "platform_account" and do not use their own command names.
  expect_rejected_exactly(answer(homeless, 1), "platform_account", kNoHome);
  expect_rejected_exactly(answer(homeless, 2), "platform_account", kNoHome);
}

TEST_F(PlatformCommands, OnlyLoginAndRegistrationTakeTheGate) {
  // The delayed 401 keeps the first login in flight for 1.5 s, the window in which requests 2 to 4
  // must be handled.
  test::Reply slow;
  slow.delay(1500ms).append(test::json(401, ""));
  platform_.script("POST", "/api/v1/users/login", slow);
  test::HarnessProcess h(HELMWISE_HARNESS);
  h.send(1, "platform_login", {{"request", {{"email", "a@b.c"}, {"password", "pw"}}}});
  // Polls for up to 3 s (300 x 10 ms) until the first login has reached the platform and so holds
  // the gate. Without this wait the later requests could be sent before the gate is taken.
  for (int i = 0; i < 300 && platform_.request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(platform_.request_count(), 1u);

  h.send(2, "platform_login", {{"request", {{"email", "a@b.c"}, {"password", "pw"}}}});
  h.send(3, "platform_register",
         {{"request", {{"email", "a@b.c"}, {"name", "N"}, {"password", "password1"}}}});
  h.send(4, "platform_logout", Value::object());
  // The stage names the refused command, the detail names the holder: the registration below is
  // also told that platform_login is busy.
  expect_rejected_exactly(answer(h, 2), "platform_login",
                          kOperationBusy + std::string("platform_login"));
  expect_rejected_exactly(answer(h, 3), "platform_register",
                          kOperationBusy + std::string("platform_login"));
  Value logout = answer(h, 4);
  EXPECT_TRUE(logout["ok"].get<bool>()) << logout.dump();
  // Read last because this answer comes only after the delay; the busy refusals did not disturb
  // the running login.
  expect_rejected_exactly(answer(h, 1), "platform_login", kPlatformWrongLogin);
}

TEST_F(PlatformCommands, PlansPaymentsAndTheQrCode) {
  platform_.script_json("GET", "/api/v1/plans", 200, R"({"plans":[{"id":"pro","daily_quota":5}]})");
  // A 500 here is not passed on as a failure: the command still answers ok, with a null value.
  platform_.script_json("GET", "/api/v1/recharge-tiers", 500, "");
  test::HarnessProcess h(HELMWISE_HARNESS);
  h.send(1, "platform_list_plans", Value::object());
  h.send(2, "platform_list_recharge_tiers", Value::object());
  // Nobody is logged in, yet 0 is refused for its amount, so that check comes before the login
  // check. The 100 in the next request passes it and is stopped by the missing login.
  h.send(3, "platform_create_payment", {{"amountCents", 0}});
  h.send(4, "platform_create_payment", {{"amountCents", 100}});
  // 100.0 equals a whole number but is written as a floating point value, so it is refused while
  // the arguments are bound and the command never runs.
  h.send(5, "platform_create_payment", {{"amountCents", 100.0}});
  h.send(6, "platform_query_payment", {{"outTradeNo", " T1 "}});
  h.send(7, "platform_upgrade_plan", {{"plan", "pro"}});
  h.send(8, "platform_payment_qr", {{"content", "weixin://wxpay/x"}});
  // 3000 lowercase letters need byte mode, where the largest QR code holds 2953 bytes.
  h.send(9, "platform_payment_qr", {{"content", std::string(3000, 'a')}});
  h.send(10, "platform_upgrade_plan", {{"plan", 1}});

  Value plans = answer(h, 1);
  ASSERT_TRUE(plans["ok"].get<bool>()) << plans.dump();
  // Comparing the dumped text pins the key names, their order and the defaults for all that the
  // platform left out.
  EXPECT_EQ(plans["value"].dump(),
            R"([{"id":"pro","name":"","description":"","dailyQuota":5,"dailyTokens":0,)"
            R"("monthlyCredits":0}])");
  Value tiers = answer(h, 2);
  EXPECT_TRUE(tiers["ok"].get<bool>()) << tiers.dump();
  EXPECT_EQ(tiers["value"], nullptr);
  expect_rejected_exactly(answer(h, 3), "platform_payment", kRechargeAmountNotPositive);
  expect_rejected_exactly(answer(h, 4), "platform_payment", std::string(kPlatformLoginRequired));
  Value fractional = answer(h, 5);
  EXPECT_FALSE(fractional["ok"].get<bool>());
  EXPECT_TRUE(fractional["error"].is_string()) << fractional.dump();  // the framework's refusal
  expect_rejected_exactly(answer(h, 6), "platform_payment", std::string(kPlatformLoginRequired));
  expect_rejected_exactly(answer(h, 7), "platform_plans", std::string(kPlatformLoginRequired));
  Value qr = answer(h, 8);
  ASSERT_TRUE(qr["ok"].get<bool>()) << qr.dump();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(qr["value"].get<std::string>().rfind("<?xml", 0), 0u);
  expect_rejected_exactly(answer(h, 9), "platform_payment",
                          kQrCodeFailed + std::string("data too long"));
  EXPECT_TRUE(answer(h, 10)["error"].is_string());
}

}  // namespace
}  // namespace helmwise
