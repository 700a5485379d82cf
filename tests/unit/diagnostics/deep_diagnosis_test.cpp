/*
 * Exercises the deep diagnosis at two levels: the pure rules get hand-built values, and
 * deep_diagnose() runs as a whole against a temporary home with a loopback gateway and platform. A
 * fixture test first scripts the replies and saves state, key file and Codex settings, then run()
 * performs the walk and reduces the report to comparable rows. The walk checks config, key,
 * gateway, billing and probe in that order. Missing state, an unreadable key or a failed gateway
 * ends it early, while a config mismatch or a billing failure is reported and the later steps
 * still run.
 */
#include "diagnostics/deep_diagnosis.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "common/strict_json.h"
#include "contracts/results.h"
#include "setup/codex_config.h"
#include "setup/failure_texts.h"
#include "setup/install_state.h"
#include "support/fake_gateway.h"
#include "support/fake_platform.h"
#include "support/setup_fixture.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;

constexpr const char* kVerify = "/api/v1/tokens/verify";
// The prefix decides the billing step: with this key the platform is asked for billing facts,
// while kOtherKey makes the step report "skipped". The tail after the prefix is what the redaction
// test searches for.
const std::string kPlatformKey = std::string(PLATFORM_KEY_PREFIX) + "diag-key-0123";
constexpr const char* kOtherKey = "sk-other-key-0123";

// These texts are written out in full, so a change of wording in the code under test fails here
// until both sides agree.
constexpr const char* kNotConfigured = "尚未完成模型服务设置，请先在「开始使用」完成配置。";
constexpr const char* kConfigChanged =
    "config.toml 与Helmwise保存的设置不一致（可能被手工修改或损坏）。Codex "
    "实际用的配置和诊断对象不同，请在「开始使用」重新保存设置。";
constexpr const char* kAllPassed = "全部检查通过：Codex 的真实调用路径工作正常";
constexpr const char* kKeyHint = "Access Key 无效或已吊销，请重新登录平台账号并一键接入。";
constexpr const char* kRechargeHint = "免费额度已用完且积分不足，请充值积分或升级套餐。";
constexpr const char* kModelHint = "该模型未在平台开放，请在模型列表中换一个模型并重新保存设置。";
constexpr const char* kFallbackHint = "模型服务或上游异常，请稍后重试；若持续失败请联系管理员。";

// Items as {id, status, detail}; names are checked where the form is.
using Brief = std::vector<std::vector<std::string>>;
// Flattening to strings lets one EXPECT_EQ check the number, order and content of the items, and
// gtest can print both sides on a mismatch.
Brief brief(const DeepDiagnosisReport& report) {
  Brief out;
  for (const auto& item : report.items) out.push_back({item.id, item.status, item.detail});
  return out;
}

// ---- the pure rules ---------------------------------------------------------

TEST(DeepDiagnosisSummary, NamesOnlyFailedItemsInOrder) {
  // ok and summary must agree: a single "fail" turns ok false and puts that item's display name
  // after the colon, with 、 between names. In the mixed case the gateway item passes between
  // failed ones and is left out of the list.
  struct Case {
    const char* name;
    std::vector<DiagnosisItem> items;
    bool ok;
    const char* summary;
  } cases[] = {
      {"no items", {}, true, kAllPassed},
      {"warn and skipped are no problems",
       {diagnosis_item("config", "pass", "a"), diagnosis_item("billing", "warn", "b"),
        diagnosis_item("probe", "skipped", "c")},
       true,
       kAllPassed},
      {"two failures joined in item order",
       {diagnosis_item("config", "fail", "a"), diagnosis_item("gateway", "pass", "b"),
        diagnosis_item("billing", "fail", "c"), diagnosis_item("probe", "fail", "d")},
       false,
       "发现问题：Codex 配置一致性、计费预检、真实请求测试"},
      // Only the exact word counts.
      {"a status in another case", {diagnosis_item("key", "FAIL", "a")}, true, kAllPassed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied before the call, so the last check holds the report to the items as they were, in the
    // same order.
    const auto items = c.items;
    DeepDiagnosisReport report = summarize_failed_checks(c.items);
    EXPECT_EQ(report.schemaVersion, 1u);
    EXPECT_EQ(report.ok, c.ok);
    EXPECT_EQ(report.summary, c.summary);
    EXPECT_EQ(report.items, items);
  }
}

TEST(DeepDiagnosisSummary, RecordFormKeepsItsKeyOrder) {
  DeepDiagnosisReport report = summarize_failed_checks(
      {diagnosis_item("key", "fail", "x"), diagnosis_item("gateway", "pass", "y")});
  // Comparing the serialized text instead of a parsed value makes the key order part of the check,
  // both in the report and inside each item.
  EXPECT_EQ(to_compact_json(to_json_value(report)),
            R"({"schemaVersion":1,"ok":false,"summary":"发现问题：密钥读取","items":[)"
            R"({"id":"key","name":"密钥读取","status":"fail","detail":"x"},)"
            R"({"id":"gateway","name":"网关连通","status":"pass","detail":"y"}]})");
  // The display name is derived from the id. The JSON above covers "key" and "gateway"; these
  // lines cover the remaining ids.
  EXPECT_EQ(diagnosis_item("config", "pass", "").name, "Codex 配置一致性");
  EXPECT_EQ(diagnosis_item("billing", "pass", "").name, "计费预检");
  EXPECT_EQ(diagnosis_item("probe", "pass", "").name, "真实请求测试");
}

// The free quota is used up as soon as either count reaches its limit, and then only a positive
// credit balance keeps the item at "pass". With 9/10 requests and 799/800 tokens the balance does
// not matter. At 800/800 tokens a balance of 0 fails and 12 passes with a note that credits will
// be charged.
TEST(DeepDiagnosisBilling, QuotaRuleDecides) {
  const std::string exhausted_suffix =
      "。免费额度已用完且积分余额不足，Codex 请求会被拒绝：请充值积分或升级套餐。";
  struct Case {
    const char* name;
    // The values after the plan and the empty optional are, in order: credit balance, requests
    // today, tokens today, request limit, token limit. A limit of -1 means unlimited and is
    // printed as 不限, so 5 requests against -1 do not count as used up.
    PlatformKeyBilling facts;
    const char* status;
    std::string detail;
  } cases[] = {
      {"tokens used up to the limit, no credits",
       {"pro", std::nullopt, 0, 5, 800, -1, 800},
       "fail",
       "套餐 pro · 今日 5/不限 次、800/800 tokens · 积分余额 0" + exhausted_suffix},
      {"the same with credits to pay",
       {"pro", std::nullopt, 12, 5, 800, -1, 800},
       "pass",
       "套餐 pro · 今日 5/不限 次、800/800 tokens · 积分余额 12（免费额度已用完，将按量扣积分）"},
      {"both below their limits",
       {"free", std::nullopt, 0, 9, 799, 10, 800},
       "pass",
       "套餐 free · 今日 9/10 次、799/800 tokens · 积分余额 0"},
      {"requests at their limit",
       {"free", std::nullopt, -3, 10, 0, 10, -1},
       "fail",
       "套餐 free · 今日 10/10 次、0/不限 tokens · 积分余额 -3" + exhausted_suffix},
      // Nothing known: a free plan with limits of 0, which nothing is below.
      {"no facts at all",
       {},
       "fail",
       "套餐 free · 今日 0/0 次、0/0 tokens · 积分余额 0" + exhausted_suffix},
      // The comparisons are signed.
      {"negative counts",
       {"team", std::nullopt, 0, -1, -1, 0, 0},
       "pass",
       "套餐 team · 今日 -1/0 次、-1/0 tokens · 积分余额 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosisItem item = billing_quota_item(c.facts);
    EXPECT_EQ(item.id, "billing");
    EXPECT_EQ(item.name, "计费预检");
    EXPECT_EQ(item.status, c.status);
    EXPECT_EQ(item.detail, c.detail);
  }
}

// Words about credits or the model outrank a bare 403: "HTTP 403: please RECHARGE your account"
// gets the recharge hint, not the key hint. Letter case is ignored. A text that matches no group,
// the empty one included, gets the fallback, and so does a 403 that is merely a column position in
// a parse error.
TEST(DeepDiagnosisProbeHint, FirstMatchingGroupWins) {
  struct Case {
    const char* text;
    const char* hint;
  } cases[] = {
      {"POST /responses 鉴权失败（HTTP 403），请检查 Access Key", kKeyHint},
      {"POST /responses 鉴权失败（HTTP 401），请检查 Access Key", kKeyHint},
      {"HTTP 403: please RECHARGE your account", kRechargeHint},
      {"Insufficient_Credits", kRechargeHint},
      {"error: Model_Not_Allowed (403)", kModelHint},
      {"the model is not available here", kModelHint},
      // A status counts only as a number of its own.
      {"request 14031 failed", kFallbackHint},
      {"/responses 未返回有效 JSON at line 1 column 403", kFallbackHint},
      {"POST /responses 返回 HTTP 500", kFallbackHint},
      {"", kFallbackHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(probe_failure_hint(c.text), c.hint);
  }
}

// ---- the walk, against the loopback gateway and platform -------------------

// A home whose gateway and platform are the loopback fakes; saving writes
// config.json, the key file and matching Codex settings.
class DeepDiagnosis : public ::testing::Test {
 protected:
  // The platform address must be in the environment before a walk starts, or billing would not
  // reach the fake. EXPECT is used because gtest's ASSERT macros cannot return from a constructor.
  DeepDiagnosis() {
    home_.set_env("HELMWISE_PLATFORM_API_BASE", platform_.base());
    auto resolved = resolve_app_paths();
    EXPECT_TRUE(resolved.ok());
    if (resolved) paths_ = *resolved;
  }

  // The key file is only named here, not created. A test can therefore pass a name that does not
  // exist to provoke a read failure.
  InstallState state(std::string key_file = kRouterSecretFile) const {
    return test::router_install_state(gateway_.base_url(), paths_.stateDir / key_file);
  }

  // State and Codex settings are written from the same value, which is what lets the config item
  // pass until a test changes one of them. A failed ASSERT returns from this helper only; the
  // calling test goes on, already marked as failed.
  void save(const InstallState& s, const std::optional<std::string>& key) {
    ASSERT_TRUE(save_install_state(paths_.stateDir, s).ok());
    // The blanks around the key are deliberate: the gateway expects the bare key, so a walk that
    // did not trim the file would be refused. With nullopt no key file is written.
    if (key) test::write_text(paths_.stateDir / kRouterSecretFile, " " + *key + "\n");
    TokenHelperCommand helper{"/opt/helmwise/helmwise",
                              {kTokenHelperSwitch, path_to_text(paths_.stateDir / "config.json")}};
    ASSERT_TRUE(write_codex_config(paths_.codexConfigPath, s, helper).ok());
  }

  // A gateway that lists two models and completes the call, for `key`.
  void serve(const std::string& key) {
    gateway_.expect_key(key);
    gateway_.on_models(test::json(200, test::models_list({"m-0", "m-1"})));
    gateway_.on_responses(test::sse(test::completed_events("m-1")));
  }

  // Each call scripts one reply, and a walk that reaches billing with a platform key uses one up.
  void platform_answers(const std::string& body) {
    platform_.script_json("POST", kVerify, 200, body);
  }

  // On an error the result is empty, so a following size ASSERT stops the test before it indexes
  // missing items. last_ then keeps its earlier value; on success it holds the full report,
  // including ok and summary, which Brief drops.
  Brief run() {
    auto report = deep_diagnose();
    EXPECT_TRUE(report.ok()) << report.error();
    if (!report) return {};
    last_ = *report;
    return brief(*report);
  }

  std::size_t gateway_calls(const char* path) const {
    std::size_t n = 0;
    for (const auto& r : gateway_.requests()) n += r.path == path;
    return n;
  }

  // Declared first, so it is constructed before the fake servers and destroyed after them.
  test::TempHome home_;
  AppPaths paths_;
  test::FakeGateway gateway_;
  test::FakePlatform platform_;
  DeepDiagnosisReport last_;
};

// The expected texts follow from serve(): its two listed models give the count of 2, and its event
// stream gives the protocol named in the probe item.
const std::vector<std::string> kGatewayPass = {"gateway", "pass", "模型列表可用（2 个模型）"};
const std::vector<std::string> kSkipped = {"billing", "skipped", "非平台网关，无计费信息"};
const std::vector<std::string> kProbePass = {"probe", "pass", "模型 m-1 请求成功（协议 sse）"};

// Without saved state there is no gateway or key to work with, so the walk stops at its first item
// and sends nothing.
TEST_F(DeepDiagnosis, NoSavedStateIsOneItem) {
  EXPECT_EQ(run(), (Brief{{"config", "fail", kNotConfigured}}));
  EXPECT_FALSE(last_.ok);
  EXPECT_EQ(last_.summary, "发现问题：Codex 配置一致性");
  EXPECT_EQ(gateway_.request_count(), 0u);
}

TEST_F(DeepDiagnosis, AllPassingWithANonPlatformKey) {
  serve(kOtherKey);
  save(state(), kOtherKey);
  EXPECT_EQ(run(), (Brief{{"config", "pass", "config.toml 与Helmwise设置一致（模型 m-1）"},
                          kGatewayPass,
                          kSkipped,
                          kProbePass}));
  EXPECT_TRUE(last_.ok);
  EXPECT_EQ(last_.summary, kAllPassed);
  // A key without the platform prefix must not be sent to the platform, so billing is skipped
  // without any request.
  EXPECT_EQ(platform_.request_count(), 0u);
  // Two calls, each from a client of its own, each with the trimmed key.
  EXPECT_EQ(gateway_calls("/v1/models"), 1u);
  EXPECT_EQ(gateway_calls("/v1/responses"), 1u);
}

TEST_F(DeepDiagnosis, ChangedSettingsFailButTheWalkGoesOn) {
  serve(kOtherKey);
  save(state(), kOtherKey);
  // Must come after save(), which would otherwise write the matching settings over this text. The
  // gateway and probe steps still pass because they work from the saved state, not from this file.
  test::write_text(paths_.codexConfigPath, "model = \"hand-edited\"\n");
  EXPECT_EQ(run(), (Brief{{"config", "fail", kConfigChanged}, kGatewayPass, kSkipped, kProbePass}));
  EXPECT_FALSE(last_.ok);
  EXPECT_EQ(last_.summary, "发现问题：Codex 配置一致性");
}

TEST_F(DeepDiagnosis, UnreadableKeyEndsTheWalk) {
  serve(kOtherKey);
  // Nothing creates this file, and save() gets no key to write, so the read is bound to fail.
  InstallState s = state("missing.secret");
  save(s, std::nullopt);
  auto report = deep_diagnose();
  ASSERT_TRUE(report.ok()) << report.error();
  ASSERT_EQ(report->items.size(), 2u);
  EXPECT_EQ(report->items[0].status, "pass");
  // A "key" item appears only when reading the key fails; a walk that reads it goes straight from
  // config to gateway.
  EXPECT_EQ(report->items[1].id, "key");
  EXPECT_EQ(report->items[1].status, "fail");
  // Only the beginning is fixed, since the rest is the read error itself, whose text can differ
  // between systems.
  EXPECT_TRUE(
      report->items[1].detail.starts_with("无法读取已保存的 Access Key：Read gateway secret: "))
      << report->items[1].detail;
  EXPECT_EQ(report->summary, "发现问题：密钥读取");
  EXPECT_EQ(gateway_.request_count(), 0u);
}

// A key file another run saved for another gateway is not sent to this one.
TEST_F(DeepDiagnosis, AKeySavedForAnotherGatewayEndsTheWalk) {
  serve(kOtherKey);
  save(state(), std::nullopt);
  // This form holds a marker line, the gateway address the key belongs to, and then the key. The
  // address differs from the fake gateway's, so the key is rejected before any request. The bare
  // key that save() writes names no gateway and is accepted.
  test::write_text(paths_.stateDir / kRouterSecretFile,
                   "helmwise-gateway-key-1\nhttp://127.0.0.1:9/v1\n" + std::string(kOtherKey));
  auto report = deep_diagnose();
  ASSERT_TRUE(report.ok()) << report.error();
  ASSERT_EQ(report->items.size(), 2u);
  EXPECT_EQ(report->items[1].detail,
            "无法读取已保存的 Access Key：Gateway secret was saved for another gateway");
  EXPECT_EQ(gateway_.request_count(), 0u);
}

TEST_F(DeepDiagnosis, RefusedGatewayEndsTheWalk) {
  InstallState s = state();
  s.gatewayBaseUrl = "http://127.0.0.1:1/v1";  // nothing listens there
  // The settings are written from the same altered state, so config passes and the failure belongs
  // to the gateway step alone.
  save(s, kPlatformKey);
  // The platform is ready to answer, so the request count of 0 below shows that the walk stopped
  // before billing.
  platform_answers(R"({"valid":true})");
  Brief items = run();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0][1], "pass");
  EXPECT_EQ(items[1][0], "gateway");
  EXPECT_EQ(items[1][1], "fail");
  EXPECT_TRUE(items[1][2].starts_with(kRouterUnreachable)) << items[1][2];
  EXPECT_EQ(last_.summary, "发现问题：网关连通");
  // No billing, no probe.
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(DeepDiagnosis, PlatformKeyIsBilledAndTheProbeStillRuns) {
  // Requests are unlimited and tokens stand at 800 of 800, so the balance alone decides: 0 fails,
  // 12 passes.
  const std::string facts =
      R"("plan":"pro","daily_quota":-1,"today_requests":5,"daily_tokens":800,"today_tokens":800)";
  struct Case {
    const char* name;
    std::string body;
    const char* status;
    std::string detail;
    bool ok;
  } cases[] = {
      {"quota used up, no credits", R"({"valid":true,"balance":0,)" + facts + "}", "fail",
       "套餐 pro · 今日 5/不限 次、800/800 tokens · 积分余额 0。免费额度已用完且积分余额不足，"
       "Codex 请求会被拒绝：请充值积分或升级套餐。",
       false},
      {"credits pay", R"({"valid":true,"balance":12,)" + facts + "}", "pass",
       "套餐 pro · 今日 5/不限 次、800/800 tokens · 积分余额 12（免费额度已用完，将按量扣积分）",
       true},
      {"verification refused", R"({"valid":false})", "warn",
       "无法获取计费信息：平台 token 无效或已吊销，请重新获取 Access Key", true},
  };
  // The platform answers each case's request in turn.
  for (const auto& c : cases) platform_answers(c.body);
  // Each round uses up one scripted platform reply, so the replies must be queued in the order of
  // the cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(kPlatformKey);
    save(state(), kPlatformKey);
    Brief items = run();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2], (std::vector<std::string>{"billing", c.status, c.detail}));
    EXPECT_EQ(items[3], kProbePass);
    // A refused verification is only a warning: the billing facts are unknown, and the report
    // stays ok. The exhausted quota is a failure, yet the probe has run in that case too.
    EXPECT_EQ(last_.ok, c.ok);
    EXPECT_EQ(last_.summary, c.ok ? kAllPassed : "发现问题：计费预检");
  }
  // The key as read (trimmed of the file's blanks) went to the platform.
  ASSERT_EQ(platform_.request_count(), 3u);
  EXPECT_EQ(json::Value::parse(platform_.requests()[0].body)["token"], kPlatformKey);
}

// The detail is the call's error text, a 。 and then the hint chosen from that text. The same
// status can lead to different advice: a plain "forbidden" with 403 points to the key, while a 403
// whose message mentions recharging points to credits.
TEST_F(DeepDiagnosis, FailedProbeGetsItsHint) {
  struct Case {
    const char* name;
    test::Reply reply;
    std::string detail;
  } cases[] = {
      {"forbidden", test::text(403, "forbidden"),
       std::string("POST /responses 鉴权失败（HTTP 403），请检查 Access Key。") + kKeyHint},
      {"forbidden for want of credits",
       test::error_reply(403, "insufficient balance, please recharge"),
       std::string("POST /responses 鉴权失败（HTTP 403），请检查 Access Key：insufficient "
                   "balance, please recharge。") +
           kRechargeHint},
      {"upstream down", test::error_reply(502, "upstream exploded"),
       std::string("POST /responses 返回 HTTP 502：upstream exploded。") + kFallbackHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(kOtherKey);
    // Set after serve(), whose successful stream would otherwise replace this reply.
    gateway_.on_responses(c.reply);
    save(state(), kOtherKey);
    Brief items = run();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[3], (std::vector<std::string>{"probe", "fail", c.detail}));
    EXPECT_EQ(last_.summary, "发现问题：真实请求测试");
  }
}

TEST_F(DeepDiagnosis, EchoedSecretsNeverReachTheDetails) {
  serve(kPlatformKey);
  // The upstream error repeats the key and a bearer token on separate lines, which tests both the
  // redaction and the folding of the detail into one line.
  gateway_.on_responses(
      test::error_reply(500, std::string("bad key ") + kPlatformKey + "\nBearer abcdef123456"));
  // The plan name is printed in the billing detail, so a key returned in its place is a second way
  // for a secret to reach the report.
  platform_answers(std::string(R"({"valid":true,"plan":")") + kPlatformKey +
                   R"(","daily_quota":-1,"daily_tokens":-1})");
  save(state(), kPlatformKey);
  Brief items = run();
  ASSERT_EQ(items.size(), 4u);
  for (const auto& item : items) {
    // Searching for the tail without its prefix also catches a key that was only partly masked.
    EXPECT_EQ(item[2].find("diag-key-0123"), std::string::npos) << item[2];
    EXPECT_EQ(item[2].find("abcdef123456"), std::string::npos) << item[2];
    EXPECT_EQ(item[2].find('\n'), std::string::npos) << item[2];
  }
  // The absence checks would also hold if the echoed text were dropped altogether, so the marker
  // must be present as well.
  EXPECT_NE(items[2][2].find("[redacted]"), std::string::npos) << items[2][2];
  EXPECT_NE(items[3][2].find("[redacted]"), std::string::npos) << items[3][2];
}

TEST_F(DeepDiagnosis, NoKeyModeSkipsBillingAndSendsNoKey) {
  // serve() does not fit here, because it makes the gateway demand a key.
  gateway_.expect_no_key();
  gateway_.on_models(test::json(200, test::models_list({"m-0", "m-1"})));
  gateway_.on_responses(test::sse(test::completed_events("m-1")));
  InstallState s = state();
  // The mode and the two key fields change together, so the saved state names no key file that the
  // walk could try to read.
  s.tokenMode = "none";
  s.keyPath.reset();
  s.secretStorage.reset();
  save(s, std::nullopt);
  Brief items = run();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0][1], "pass");
  EXPECT_EQ(items[1], kGatewayPass);
  EXPECT_EQ(items[2], kSkipped);
  EXPECT_EQ(items[3], kProbePass);
}

TEST_F(DeepDiagnosis, WritesNothing) {
  serve(kOtherKey);
  save(state(), kOtherKey);
  // Records the path of each entry and the content of each regular file under the whole temporary
  // home, so added, removed and edited files all show up as a difference.
  auto listing = [this] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.root())) {
      out.push_back(e.path().string() + " " +
                    (e.is_regular_file() ? test::read_text(e.path()) : std::string()));
    }
    return out;
  };
  // Taken after save(), so only what the walk itself does can change the listing.
  const auto before = listing();
  run();
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace helmwise
