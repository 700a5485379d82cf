#include "diagnostics/repair.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appearance/appearance_state.h"
#include "common/strict_json.h"
#include "contracts/classify.h"
#include "contracts/error_contract.h"
#include "contracts/guidance.h"
#include "contracts/results.h"
#include "diagnostics/failure_texts.h"
#include "os/fs.h"
#include "platform_token/failure_texts.h"
#include "setup/codex_config.h"
#include "setup/failure_texts.h"
#include "setup/install_state.h"
#include "support/fake_gateway.h"
#include "support/fake_platform.h"
#include "support/fault_hook.h"
#include "support/recording_app.h"
#include "support/setup_fixture.h"
#include "support/standins.h"
#include "unit/transactions/tx_fixture.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;

// The key that save() writes unless a test passes another. Tests also search error texts for it,
// so it has to be a string that would not turn up in a message by chance.
constexpr const char* kKey = "sk-repair-key-0123";
// Stored as responsesVerifiedAt by offer_revalidation. The runs look at whether the value is still
// there afterwards, or compare the whole state, so a fixed time is enough.
constexpr const char* kProven = "2026-02-03T04:05:06Z";

// ---- the plan for a situation ---------------------------------------------

// An overview of the given words; the rest as a status read leaves it.
SystemOverview overview(std::string overall, std::string app, std::string router,
                        std::string config, bool present, bool backup) {
  SystemOverview o;
  o.overall = std::move(overall);
  o.app.state = std::move(app);
  o.router.state = std::move(router);
  o.config.state = std::move(config);
  // `present` and `state` are separate inputs: settings can be present and still carry the state
  // "missing", and the plan treats that differently from settings that are absent.
  o.config.present = present;
  o.config.backupAvailable = backup;
  return o;
}

SystemOverview cli_overview(std::string overall, std::string app) {
  SystemOverview o =
      overview(std::move(overall), std::move(app), "not_configured", "missing", false, false);
  // The source is what puts the overview on the CLI's road. The words in `state` are the same ones
  // the desktop app uses, so without this line the plan would give the app's texts and actions.
  o.app.source = "codex-cli";
  return o;
}

// The rows fix the order of the rules as well as their results. Where a row satisfies two rules at
// once, the expected action shows which one wins: a package problem beats a failed rollback, and a
// failed rollback beats both the gateway and the appearance rule.
TEST(RepairPlan, TheFirstMatchingRuleDecides) {
  const SystemOverview ready =
      overview("ready", "installed", "responses_verified", "verified", true, true);
  // Listing models is a weaker proof than a Responses call, so this overview still calls for a
  // revalidation although the gateway answered.
  const SystemOverview models_only =
      overview("action_required", "installed", "models_verified", "verified", true, true);
  // The backup alone does not bring up a restore. With CONFIG_PARSE_FAILED the plan offers it, but
  // with a malformed code the same overview ends in manual_required.
  const SystemOverview missing_with_backup =
      overview("action_required", "installed", "not_configured", "missing", false, true);
  // State "missing" with `present` true. The expected revalidate_router shows that the gateway
  // rule accepts settings that are present but not verified; the later row with `present` false
  // and an unreachable gateway gets no action.
  const SystemOverview unverified_config_with_models =
      overview("action_required", "installed", "models_verified", "missing", true, true);
  // A backup is available here too, yet the plan stays manual: after a rollback that failed,
  // nothing automatic is offered unless the package itself needs repair.
  const SystemOverview rollback_failed =
      overview("blocked", "installed", "models_verified", "rollback_failed", true, true);
  const SystemOverview broken_package =
      overview("blocked", "needs_repair", "models_verified", "rollback_failed", true, true);
  // One over the longest accepted code. The 65 letters are dropped as malformed, while substr(1)
  // leaves 64, which is accepted and echoed, so the two rows sit on either side of the limit.
  const std::string long_code(65, 'A');

  struct Case {
    const char* name;
    SystemOverview o;
    std::string code;
    const char* theme;
    const char* state;
    const char* action;  // nullptr: none
    const char* title;
    // The code as the plan should echo it, after trimming. It is nullopt when the code was empty
    // or malformed, and it is filled even where the code led to no action, as in the timeout row
    // with everything ready.
    std::optional<std::string> error_code;
  } cases[] = {
      {"config code, missing settings, a backup", missing_with_backup, "CONFIG_PARSE_FAILED",
       "official", "action_available", "restore_configuration", "已找到针对当前问题的修复",
       "CONFIG_PARSE_FAILED"},
      {"config code, blanks trimmed", missing_with_backup, " \tCONFIG_VERIFY_FAILED\n", "official",
       "action_available", "restore_configuration", "已找到针对当前问题的修复",
       "CONFIG_VERIFY_FAILED"},
      {"config code without a backup",
       overview("action_required", "installed", "not_configured", "missing", false, false),
       "CONFIG_PERMISSION_DENIED", "official", "manual_required", nullptr, "需要人工确认",
       "CONFIG_PERMISSION_DENIED"},
      // Settings that check out leave it to the gateway rule.
      {"config code, verified settings", models_only, "CONFIG_PARSE_FAILED", "official",
       "action_available", "revalidate_router", "已找到针对当前问题的修复", "CONFIG_PARSE_FAILED"},
      // Lower case or an inner blank make the code empty: only the gateway
      // rule is left, and the code is not echoed.
      {"lower-case config code", unverified_config_with_models, "config_parse_failed", "official",
       "action_available", "revalidate_router", "已找到针对当前问题的修复", std::nullopt},
      {"config code with an inner blank", missing_with_backup, "CONFIG_PARSE _FAILED", "official",
       "manual_required", nullptr, "需要人工确认", std::nullopt},
      {"65 upper-case letters", ready, long_code, "official", "not_needed", nullptr, "当前无需修复",
       std::nullopt},
      {"64 upper-case letters are a code", ready, long_code.substr(1), "official", "not_needed",
       nullptr, "当前无需修复", long_code.substr(1)},
      {"appearance code on the official look", ready, "APPEARANCE_APPLY_FAILED", "official",
       "not_needed", nullptr, "当前无需修复", "APPEARANCE_APPLY_FAILED"},
      {"appearance code with a theme", ready, "APPEARANCE_STORAGE_FAILED", "focus",
       "action_available", "clear_appearance_session", "已找到针对当前问题的修复",
       "APPEARANCE_STORAGE_FAILED"},
      {"appearance code, theme differing in case", ready, "APPEARANCE_STATE_FAILED", "Official",
       "action_available", "clear_appearance_session", "已找到针对当前问题的修复",
       "APPEARANCE_STATE_FAILED"},
      {"package problem outranks a failed rollback", broken_package, "", "official",
       "action_available", "recheck_official_app", "已找到针对当前问题的修复", std::nullopt},
      {"failed rollback blocks the gateway rule", rollback_failed, "ROUTER_TIMEOUT", "focus",
       "manual_required", nullptr, "自动恢复未完成", "ROUTER_TIMEOUT"},
      {"failed rollback blocks the appearance rule", rollback_failed, "APPEARANCE_APPLY_FAILED",
       "focus", "manual_required", nullptr, "自动恢复未完成", "APPEARANCE_APPLY_FAILED"},
      {"unreachable gateway, no code",
       overview("blocked", "installed", "unreachable", "verified", true, false), "", "official",
       "action_available", "revalidate_router", "已找到针对当前问题的修复", std::nullopt},
      {"unreachable gateway without managed settings",
       overview("action_required", "installed", "unreachable", "missing", false, false), "",
       "official", "manual_required", nullptr, "需要人工确认", std::nullopt},
      {"everything ready, a timeout code", ready, "ROUTER_TIMEOUT", "official", "not_needed",
       nullptr, "当前无需修复", "ROUTER_TIMEOUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The theme is compared exactly: "Official" counts as a theme other than "official", so the
    // appearance rule applies to it.
    RepairPlan plan = repair_action_for_code(c.o, c.code, c.theme);
    EXPECT_EQ(plan.schemaVersion, 1);
    EXPECT_EQ(plan.state, c.state);
    EXPECT_EQ(plan.title, c.title);
    EXPECT_EQ(plan.errorCode, c.error_code);
    if (c.action) {
      // Must be an ASSERT, because the next lines dereference the optional. A failure here ends
      // the whole test, so later rows are then not run.
      ASSERT_TRUE(plan.action.has_value());
      EXPECT_EQ(plan.action->id, c.action);
      // A plan with an action takes its detail from that action's description. A change to one
      // text that leaves the other behind fails here.
      EXPECT_EQ(plan.detail, plan.action->description);
    } else {
      EXPECT_EQ(plan.action, std::nullopt);
    }
  }
}

// The expected JSON is compared as text, which fixes the order of the fields, and shows that a
// missing code or action is written as null and not left out.
TEST(RepairPlan, TextsAndRecordForm) {
  const SystemOverview ready =
      overview("ready", "installed", "responses_verified", "verified", true, true);
  EXPECT_EQ(to_compact_json(to_json_value(repair_action_for_code(ready, "", "official"))),
            R"({"schemaVersion":1,"state":"not_needed","title":"当前无需修复",)"
            R"("detail":"Codex 应用、模型服务和 Codex 设置都已通过检查。","errorCode":null,)"
            R"("action":null})");
  EXPECT_EQ(repair_action_for_code(
                overview("blocked", "installed", "not_configured", "rollback_failed", false, true),
                "", "official")
                .detail,
            "为了避免覆盖备份，Helmwise没有继续自动修改。请先导出诊断包。");
  // A desktop app that is not installed gets the general manual text. On the CLI's road the same
  // state word gives the install command instead, as the next test shows.
  EXPECT_EQ(repair_action_for_code(overview("action_required", "not_installed", "not_configured",
                                            "missing", false, false),
                                   "", "official")
                .detail,
            "当前问题暂无安全的自动修复动作，请导出诊断包，或返回设置页处理。");

  // One situation for each of the four actions, so that id, label, description and confirmation
  // flag are checked together. The two that alter stored state, the restore and the clearing of
  // the theme, ask for confirmation; the two checks do not.
  struct Action {
    const char* code;
    SystemOverview o;
    const char* theme;
    const char* json;
  } actions[] = {
      {"", overview("blocked", "installed", "unreachable", "verified", true, false), "official",
       R"({"id":"revalidate_router","label":"重新检查模型服务","description":"用已保存的地址、模型和密钥重新检查服务，不会改动 Codex 设置。","requiresConfirmation":false})"},
      {"CONFIG_PARSE_FAILED",
       overview("action_required", "installed", "not_configured", "missing", false, true),
       "official",
       R"({"id":"restore_configuration","label":"恢复上次的完整设置","description":"从备份中恢复Helmwise管理的设置；执行前会再次备份当前状态。","requiresConfirmation":true})"},
      {"APPEARANCE_APPLY_FAILED",
       overview("ready", "installed", "responses_verified", "verified", true, true), "focus",
       R"({"id":"clear_appearance_session","label":"恢复官方外观","description":"清除失效的主题状态；不会修改 Codex 安装文件或设置。","requiresConfirmation":true})"},
      {"", overview("blocked", "needs_repair", "not_configured", "missing", false, false),
       "official",
       R"({"id":"recheck_official_app","label":"重新检测官方应用","description":"重新检查 Microsoft Store 或 macOS 的应用信息；不会覆盖或卸载现有应用。","requiresConfirmation":false})"},
  };
  for (const auto& a : actions) {
    json::Value plan = to_json_value(repair_action_for_code(a.o, a.code, a.theme));
    // Tells a situation that no longer leads to an action apart from one whose action text has
    // changed: in the first case this line fails as well as the next.
    EXPECT_EQ(plan["state"], "action_available");
    EXPECT_EQ(to_compact_json(plan["action"]), a.json);
  }
}

// On the Codex CLI's road a missing or broken CLI is mended by installing
// it, which Helmwise cannot do: the plan says how, offers no check that
// would change nothing, and names the CLI where the app is named elsewhere.
TEST(RepairPlan, OnTheCodexCliRoadSaysHowToInstallTheCli) {
  const std::string broken_detail = "检测到 Codex CLI，但版本信息无法读取，需要修复";
  SystemOverview broken = cli_overview("blocked", "needs_repair");
  broken.app.detail = broken_detail;
  // Adds a failed rollback and a gateway with models to the broken CLI, so three rules could claim
  // this overview. The expected text is still the reinstall advice.
  SystemOverview broken_with_models = broken;
  broken_with_models.config = {};
  broken_with_models.config.state = "rollback_failed";
  broken_with_models.config.present = true;
  broken_with_models.router.state = "models_verified";
  SystemOverview missing = cli_overview("action_required", "not_installed");
  missing.app.detail = std::string(kCodexCliInstallGuidance);
  // Here the order turns round: a missing CLI gives way to the failed rollback, whereas a broken
  // one outranks it. The two cases have to be kept apart when the rules are changed.
  SystemOverview missing_after_rollback = missing;
  missing_after_rollback.config.state = "rollback_failed";
  // An unreachable gateway with managed settings can be rechecked without the CLI, so its absence
  // must not hide that action.
  SystemOverview missing_with_models = missing;
  missing_with_models.config.present = true;
  missing_with_models.config.state = "verified";
  missing_with_models.router.state = "unreachable";
  SystemOverview ready = cli_overview("ready", "installed");
  ready.router.state = "responses_verified";
  ready.config.state = "verified";
  ready.config.present = true;

  // The plan joins the status read's own detail and the advice with a full stop, so the detail
  // itself must not end in one. The text read from the overview comes first, then the command.
  const std::string reinstall = broken_detail +
                                "。请重新安装 Codex CLI 后重新检查。重新安装命令：npm install -g "
                                "@openai/codex";
  struct Case {
    const char* name;
    SystemOverview o;
    const char* state;
    const char* title;
    std::string detail;  // empty: the action's description
    const char* action;  // nullptr: none
  } cases[] = {
      {"broken: reinstall, no recheck", broken, "manual_required", "需要人工确认", reinstall,
       nullptr},
      {"broken outranks a failed rollback and the gateway", broken_with_models, "manual_required",
       "需要人工确认", reinstall, nullptr},
      {"missing: the install command", missing, "manual_required", "需要人工确认",
       std::string(kCodexCliInstallGuidance), nullptr},
      {"missing after a failed rollback: the rollback first", missing_after_rollback,
       "manual_required", "自动恢复未完成",
       "为了避免覆盖备份，Helmwise没有继续自动修改。请先导出诊断包。", nullptr},
      {"missing, an action of its own still offered", missing_with_models, "action_available",
       "已找到针对当前问题的修复", "", "revalidate_router"},
      {"ready", ready, "not_needed", "当前无需修复",
       "Codex CLI、模型服务和 Codex 设置都已通过检查。", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same code goes in for each row, so the differences in the results come from the overview
    // alone. In the "ready" row the code leads to nothing, as the situation no longer bears it
    // out.
    RepairPlan plan = repair_action_for_code(c.o, "APP_NOT_INSTALLED", "official");
    EXPECT_EQ(plan.state, c.state);
    EXPECT_EQ(plan.title, c.title);
    if (c.action) {
      ASSERT_TRUE(plan.action.has_value());
      EXPECT_EQ(plan.action->id, c.action);
      EXPECT_EQ(plan.detail, plan.action->description);
    } else {
      EXPECT_EQ(plan.action, std::nullopt);
      EXPECT_EQ(plan.detail, c.detail);
    }
  }
}

// ---- runs against the stand-ins and the loopback gateway -------------------

// A home with a trusted Codex and, once saved, a routing state whose Codex
// settings match and whose gateway is the loopback one.
class RepairHome {
 public:
  // Gives the package check a trusted answer by default, so a test about the gateway or the
  // settings is not stopped by the app's state. A test that needs other evidence replaces the
  // scenario, as the recheck test does.
  RepairHome() : standins_(tx_.home()) {
    auto evidence = test::trusted_evidence(test::make_codex_executable(tx_.root()));
    standins_.set_scenario({{"powershell.exe", {{"evidence", test::evidence_response(evidence)}}}});
  }

  test::TxHome& tx() { return tx_; }
  test::Standins& standins() { return standins_; }
  test::FakeGateway& gateway() { return gateway_; }
  const fs::path& state_dir() const { return tx_.state_dir(); }
  test::RecordingApp& app() { return app_; }

  // Builds the state in memory only; nothing is on disk until save() is called. The address comes
  // from the running gateway, so requests made from this state reach the loopback server.
  InstallState saved_state() const {
    return test::router_install_state(gateway_.base_url(), state_dir() / kRouterSecretFile);
  }

  // Writes the three things that must agree: the install state, the key file and Codex's settings.
  // The ASSERTs in here leave save() but not the calling test, which goes on after a failed write
  // with the failure recorded.
  void save(const InstallState& s, const std::string& key = kKey) {
    ASSERT_TRUE(save_install_state(state_dir(), s).ok());
    // The key goes in with a line end, while the gateway is told to expect it without one, so a
    // successful run also shows that the line end is not sent.
    test::write_text(state_dir() / kRouterSecretFile, key + "\n");
    TokenHelperCommand helper{"/opt/helmwise/helmwise",
                              {kTokenHelperSwitch, path_to_text(state_dir() / "config.json")}};
    // Written from the same state `s`, which is what makes the settings count as verified. Saving
    // a different state later puts the two out of step.
    ASSERT_TRUE(write_codex_config(tx_.paths().codexConfigPath, s, helper).ok());
  }

  InstallState stored() const {
    auto s = read_install_state(state_dir());
    EXPECT_TRUE(s.ok()) << s.error();
    // Falls back to an empty state so that the caller can go on comparing after a failed read; the
    // EXPECT above has already recorded the failure.
    return s.ok() ? *s : InstallState{};
  }

  // The gateway's model list, one reply per call in turn (the last repeats).
  void models_in_turn(std::vector<test::Reply> replies) {
    // The handler owns the replies but reaches the counter through `this`, so the counter outlives
    // single calls and is not reset when another list is installed.
    gateway_.on_models([this, replies = std::move(replies)](const test::RecordedRequest&) {
      std::size_t n = models_calls_++;
      // With two replies the calls numbered 0, 1, 2 get replies 0, 1, 1. The list must hold at
      // least one reply, since size() - 1 would wrap round on an empty one.
      return replies[std::min(n, replies.size() - 1)];
    });
  }
  // A saved state with the proof of a Responses call whose first status
  // read finds the gateway down, so that the plan offers the revalidation;
  // by then the gateway lists `listed` and answers the probe with
  // `responses` (404 when none is given). Answers the state saved.
  InstallState offer_revalidation(const std::vector<std::string>& listed,
                                  const std::optional<test::Reply>& responses,
                                  const std::string& key = kKey) {
    gateway_.expect_key(key);
    // The order carries the scenario: the 502 goes to the run's first status read, and the list
    // goes to the revalidation itself and to whatever asks after it.
    models_in_turn(
        {test::error_reply(502, "bad gateway"), test::json(200, test::models_list(listed))});
    if (responses) gateway_.on_responses(*responses);
    InstallState s = saved_state();
    // The proof is put in beforehand so that a test can tell a run that withdrew it from one that
    // left it alone.
    s.responsesVerifiedAt = kProven;
    s.responsesProtocol = "json";
    save(s, key);
    return s;
  }
  std::size_t responses_calls() const {
    std::size_t n = 0;
    // Adds one for each request to the probe's path, so model lists do not count.
    for (const auto& r : gateway_.requests()) n += r.path == "/v1/responses";
    return n;
  }

 private:
  // Must stay ahead of standins_: members are built in the order they are declared, and standins_
  // is constructed from tx_.home().
  test::TxHome tx_;
  test::Standins standins_;
  test::FakeGateway gateway_;
  test::RecordingApp app_;
  // Atomic because the gateway's handler increments it, so it stays correct if the handler runs on
  // a thread other than the test's.
  std::atomic<std::size_t> models_calls_{0};
};

TEST(RepairRun, AnActionThatIsNoLongerOfferedRunsNothing) {
  RepairHome h;
  h.gateway().expect_key(kKey);
  h.gateway().on_models(test::json(200, test::models_list({"m-1"})));
  h.gateway().on_responses(test::sse(test::completed_events("m-1")));
  const InstallState s = h.saved_state();
  h.save(s);
  // Taken after save(), so the later comparison shows whether the refused run touched a file.
  const test::FileState files = h.tx().current();

  // The situation calls for the revalidation, the page asks for a restore.
  auto plan = plan_repair({"CONFIG_PARSE_FAILED"});
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_TRUE(plan->action.has_value());
  EXPECT_EQ(plan->action->id, "revalidate_router");

  // Counted after plan_repair, so that requests made for the first plan stay out of the
  // difference. The refused run is then allowed exactly one.
  const std::size_t requests_before = h.gateway().request_count();
  // The code CONFIG_PARSE_FAILED does not help the request through: the settings are verified, so
  // the fresh plan offers the revalidation and the restore no longer matches it.
  auto stale = perform_repair(h.app(), {"restore_configuration", "CONFIG_PARSE_FAILED"});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), kRepairPlanStaleText);
  // Only the status read's model list went out; no probe, no log line, no file.
  EXPECT_EQ(h.gateway().request_count(), requests_before + 1);
  EXPECT_EQ(h.responses_calls(), 0u);
  EXPECT_TRUE(h.app().events().empty());
  EXPECT_EQ(h.tx().current(), files);
  EXPECT_EQ(h.stored(), s);

  // Ids are compared byte for byte.
  auto cased = perform_repair(h.app(), {"Revalidate_router", ""});
  ASSERT_FALSE(cased.ok());
  EXPECT_EQ(cased.error(), kRepairPlanStaleText);
  EXPECT_EQ(h.responses_calls(), 0u);
}

TEST(RepairRun, NoActionInThePlanIsRefused) {
  RepairHome h;  // nothing configured
  // An empty plan and a plan with a different action are refused with different texts. Here there
  // is nothing to revalidate, so the answer is "not available" and not "stale".
  auto run = perform_repair(h.app(), {"revalidate_router", "ROUTER_TIMEOUT"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), kRepairNotAvailableText);
  EXPECT_TRUE(h.app().events().empty());
}

TEST(RepairRun, RevalidationSavesTheProof) {
  RepairHome h;
  h.gateway().expect_key(kKey);
  h.gateway().on_models(test::json(200, test::models_list({"m-0", "m-1"})));
  h.gateway().on_responses(test::sse(test::completed_events("m-1")));
  // Saved without a proof, which is why the run starts from "models_verified" and can end in
  // "responses_verified".
  h.save(h.saved_state());

  auto run = perform_repair(h.app(), {"revalidate_router", ""});
  ASSERT_TRUE(run.ok()) << run.error();
  // The gateway lists m-0 first, but the summary names m-1: the configured model is the one
  // checked, not the first in the list.
  EXPECT_EQ(run->summary, "模型服务已重新验证，模型 m-1 可用，协议为 sse");
  EXPECT_EQ(run->before.routerState, "models_verified");
  EXPECT_EQ(run->after.routerState, "responses_verified");
  EXPECT_EQ(run->after.overall, "ready");
  EXPECT_TRUE(run->changed);
  InstallState stored = h.stored();
  EXPECT_TRUE(stored.responsesVerifiedAt.has_value());
  // The protocol follows from the form of the reply. The gateway answered the probe with an event
  // stream, so "sse" is stored next to the time.
  EXPECT_EQ(stored.responsesProtocol, "sse");
  EXPECT_EQ(h.app().log_lines(),
            (std::vector<std::string>{"[REPAIR] Starting revalidate_router\n",
                                      "[REPAIR] Completed revalidate_router changed=true\n"}));
  json::Value v = to_json_value(*run);
  EXPECT_EQ(
      to_compact_json(v["before"]),
      R"({"overall":"action_required","appState":"installed","routerState":"models_verified",)"
      R"("configState":"verified","appearanceState":"official"})");
  EXPECT_EQ(v["success"], true);
}

TEST(RepairRun, RevalidationThatFailsWithdrawsTheProof) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;  // on the revalidation's model list
    std::optional<test::Reply> responses;
    std::string error;  // a prefix when it ends in "…"
  } cases[] = {
      {"model gone",
       {"m-0", "m-2"},
       std::nullopt,
       kConfiguredModelNotListed + std::string("m-1") + kConfiguredModelNotListedTail},
      {"probe fails", {"m-1"}, test::error_reply(500, "upstream exploded"), "POST /responses…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairHome h;
    // The stored proof says "json" and the gateway is down at first. The plan therefore offers the
    // revalidation, and the failure under test comes from the second model list or from the probe.
    InstallState s = h.offer_revalidation(c.listed, c.responses);

    auto run = perform_repair(h.app(), {"revalidate_router", "ROUTER_MODEL_UNAVAILABLE"});
    ASSERT_FALSE(run.ok());
    if (c.error.ends_with("…")) {
      // The ellipsis is three bytes in UTF-8, so taking off 3 leaves the bare prefix: "POST
      // /responses…" is compared as "POST /responses".
      EXPECT_TRUE(run.error().starts_with(c.error.substr(0, c.error.size() - 3))) << run.error();
    } else {
      EXPECT_EQ(run.error(), c.error);
    }
    // The error text is shown to the user and can quote the gateway, so the key must not appear in
    // it.
    EXPECT_EQ(run.error().find(kKey), std::string::npos);
    InstallState stored = h.stored();
    EXPECT_EQ(stored.responsesVerifiedAt, std::nullopt);
    EXPECT_EQ(stored.responsesProtocol, std::nullopt);
    // The expected state is the saved one less the two proof fields. Comparing the whole state
    // shows that a failed run changes nothing else in it.
    s.responsesVerifiedAt.reset();
    s.responsesProtocol.reset();
    EXPECT_EQ(stored, s);
    // A failed run leaves its starting line and no "Completed" line, which is how the log tells
    // the two outcomes apart.
    EXPECT_EQ(h.app().log_lines(),
              (std::vector<std::string>{"[REPAIR] Starting revalidate_router\n"}));
  }
}

// A revalidation that fails on a reply of the gateway or the platform is a
// failed repair, classified by the reply's own words: a gateway saying the
// model "is not available" is not the run's refusal, so the page neither
// hides the text behind "nothing to repair" nor refreshes the plan.
TEST(RepairRun, AReplyTheRevalidationMetIsAFailedRepairWithItsText) {
  // The key decides whether the platform is asked at all: the row with this test's ordinary key
  // leaves the platform without a request, while rows with this one cause exactly one.
  constexpr const char* kPlatformKey = "ck-repair-platform-key-0123";
  struct Case {
    const char* name;
    std::string key;
    int verify_status;  // 0: no platform key, nothing verified
    std::optional<test::Reply> responses;
    const char* code;
    std::string detail_holds;
    bool probed;
  } cases[] = {
      {"the probe's model is not available", kKey, 0,
       test::error_reply(400, "The model probe-model is not available for your account"),
       "REPAIR_EXECUTION_FAILED", "The model probe-model is not available for your account", true},
      // The platform refuses the key: the run stops there, before the
      // gateway is asked, and the proof stays as it was.
      {"the platform refuses the key", kPlatformKey, 401, test::sse(test::completed_events("m-1")),
       "PLATFORM_TOKEN_INVALID", kPlatformTokenInvalid, false},
      {"the platform's check fails", kPlatformKey, 503, test::sse(test::completed_events("m-1")),
       "PLATFORM_TOKEN_INVALID", kVerifyHttpStatus + std::string("503"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairHome h;
    test::FakePlatform platform;
    // Has to be set before the run, so that the check of the key goes to the fake platform.
    h.tx().home().set_env("HELMWISE_PLATFORM_API_BASE", platform.base());
    if (c.verify_status == 401) {
      platform.script_json("POST", "/api/v1/tokens/verify", 401, R"({"error":"revoked"})");
    } else if (c.verify_status != 0) {
      platform.script_json("POST", "/api/v1/tokens/verify", c.verify_status, "{}");
    }
    // m-1 is listed, so the model check passes in these rows. In the platform rows the probe would
    // succeed as well, which leaves the platform's answer as the one cause of the failure.
    h.offer_revalidation({"m-1"}, c.responses, c.key);

    auto run = perform_repair(h.app(), {"revalidate_router", "ROUTER_TIMEOUT"});
    ASSERT_FALSE(run.ok());
    // Classifies the error as the page would receive it. The text is all that is passed on, so the
    // code has to be worked out from its words.
    const ErrorContract contract = to_contract_error("repair_execute", run.error());
    EXPECT_EQ(contract.code, c.code) << run.error();
    EXPECT_NE(contract.technical.detail.find(c.detail_holds), std::string::npos)
        << contract.technical.detail;
    // Shows how far the run got: a refused key stops it before the probe, and a gateway failure
    // comes after exactly one.
    EXPECT_EQ(h.responses_calls(), c.probed ? 1u : 0u);
    EXPECT_EQ(platform.request_count(), c.verify_status != 0 ? 1u : 0u);
    // Only a probe that ran and failed withdraws the proof.
    EXPECT_EQ(h.stored().responsesVerifiedAt.has_value(), !c.probed);
  }
}

// The proof of a Responses call that cannot be withdrawn is the failure to
// report: the gateway's answer would otherwise leave a stale proof behind a
// text that says it was dealt with.
TEST(RepairRun, AWithdrawalThatFailsIsTheRunsFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::optional<test::Reply> responses;
  } cases[] = {
      {"model gone", {"m-0"}, std::nullopt},
      {"probe fails", {"m-1"}, test::error_reply(500, "upstream exploded")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairHome h;
    const InstallState s = h.offer_revalidation(c.listed, c.responses);

    // Set only now, because offer_revalidation saves the state itself and would meet the same
    // error. From here on, putting the new state file in place fails with EACCES.
    test::ScopedFaultHook fail_state({"rename", kInstallStateFile, EACCES});
    auto run = perform_repair(h.app(), {"revalidate_router", ""});
    ASSERT_FALSE(run.ok());
    // The withdrawal's failure comes first in the text, ahead of anything about the gateway, and
    // the same holds whether the model was gone or the probe failed.
    EXPECT_TRUE(run.error().starts_with(kResponsesEvidenceRevokeFailed)) << run.error();
    // A failed rename leaves the old file whole, so the state reads back with its proof still in
    // it.
    EXPECT_EQ(h.stored(), s);
  }
}

// The recheck asks the package store again and reports what it says now;
// the situation after it is read afresh.
TEST(RepairRun, RecheckingTheAppReportsTheFreshEvidence) {
  struct Case {
    const char* name;
    bool trusted_on_recheck;
    const char* summary;
    bool changed;
  } cases[] = {
      {"trusted now", true, "官方应用已重新检测并通过可信验证", true},
      {"still broken", false,
       "已重新检测官方应用，当前仍需处理：检测到 Codex 软件包，但软件包注册状态异常，需要修复",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairHome h;
    const auto exe = test::make_codex_executable(h.tx().root());
    // Starts from evidence that would be trusted and changes the status alone, so the registration
    // is the one reason for needs_repair.
    nlohmann::json staged = test::trusted_evidence(exe);
    staged["status"] = "Staged";
    const nlohmann::json later = c.trusted_on_recheck ? test::trusted_evidence(exe) : staged;
    // The run's status read, the recheck, the read after it.
    h.standins().set_scenario({{"powershell.exe",
                                {{"evidence",
                                  {test::evidence_response(staged), test::evidence_response(later),
                                   test::evidence_response(later)}}}}});

    auto run = perform_repair(h.app(), {"recheck_official_app", ""});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->actionId, "recheck_official_app");
    EXPECT_EQ(run->summary, c.summary);
    EXPECT_EQ(run->before.appState, "needs_repair");
    EXPECT_EQ(run->after.appState, c.trusted_on_recheck ? "installed" : "needs_repair");
    // Follows from the two reads: needs_repair to installed is a change, needs_repair twice is
    // not. A recheck that finds the same problem is still a successful run.
    EXPECT_EQ(run->changed, c.changed);
    // Three calls show that the recheck and the read after it each ask again and do not reuse an
    // earlier answer.
    EXPECT_EQ(h.standins().calls_of("powershell.exe", "evidence").size(), 3u);
  }
}

// A key file another run saved for another gateway is not sent to this one.
TEST(RepairRun, RevalidationSendsNoKeySavedForAnotherGateway) {
  RepairHome h;
  h.gateway().on_models(test::json(200, test::models_list({"m-1"})));
  // This form of the key file has a line naming the gateway ahead of the key. That address differs
  // from the one in the saved state, so the two do not belong together.
  h.save(h.saved_state(), "helmwise-gateway-key-1\nhttp://127.0.0.1:9/v1\nsk-other-run");

  // Called directly, without a plan, so that the action's own check is tested and not a refusal by
  // perform_repair.
  auto summary = revalidate_router_action();
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error(), "Gateway secret was saved for another gateway");
  // Not even the model list is asked for, as that request would already carry the key.
  EXPECT_EQ(h.gateway().request_count(), 0u);
}

TEST(RepairRun, RevalidationRefusesSettingsThatNoLongerMatch) {
  RepairHome h;
  h.gateway().on_models(test::json(200, test::models_list({"m-1"})));
  const InstallState s = h.saved_state();
  h.save(s);
  // Someone else rewrote the model in Codex's settings after the plan.
  InstallState other = s;
  other.model = "m-other";
  // Writes the state and the settings with m-other. The next line puts back the state alone, which
  // leaves the settings one model apart from it; in the other order they would agree.
  h.save(other);
  ASSERT_TRUE(save_install_state(h.state_dir(), s).ok());
  const std::string settings = test::read_text(h.tx().paths().codexConfigPath);

  auto summary = revalidate_router_action();
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error(), kConfigOutOfStep);
  // The mismatch is reported and not repaired: the settings keep the other model exactly as it was
  // written.
  EXPECT_EQ(test::read_text(h.tx().paths().codexConfigPath), settings);
  EXPECT_EQ(h.responses_calls(), 0u);
}

TEST(RepairRun, ClearingTheAppearanceStoresTheOfficialLook) {
  RepairHome h;
  // The default look with one field changed, so the chosen theme is what brings the appearance
  // rule into play.
  appearance::AppearanceState look = appearance::default_appearance_state();
  look.selectedTheme = "focus";
  ASSERT_TRUE(appearance::save_appearance_state(h.state_dir(), look).ok());

  auto plan = plan_repair({"APPEARANCE_APPLY_FAILED"});
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_TRUE(plan->action.has_value());
  EXPECT_EQ(plan->action->id, "clear_appearance_session");

  // Planned again inside the run with the same code. Without that code the theme alone would not
  // lead to this action.
  auto run = perform_repair(h.app(), {"clear_appearance_session", "APPEARANCE_APPLY_FAILED"});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->summary, "已清除失效主题会话，后续将使用 Codex 官方外观");
  EXPECT_EQ(run->before.appearanceState, "focus");
  EXPECT_EQ(run->after.appearanceState, "official");
  EXPECT_TRUE(run->changed);
  auto stored = appearance::read_appearance_state(h.state_dir());
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->selectedTheme, "official");
}

TEST(RepairRun, ARestoreCountsAsAChangeEvenWhenTheWordsStayTheSame) {
  RepairHome h;
  // Three steps set up the restore: the "before" files are in place, the change to "after" is
  // committed with a snapshot of them, and then the files are replaced once more.
  h.tx().apply(test::state_before());
  h.tx().commit_change(test::state_after());
  // The settings are unreadable now; the snapshot taken before the change
  // is the one to go back to.
  h.tx().apply(test::state_zero());

  auto run = perform_repair(h.app(), {"restore_configuration", "CONFIG_PARSE_FAILED"});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->summary, "已恢复最近一次的完整设置；重新打开 Codex 后生效");
  // The summaries hold only state words, and those are equal here although the files differ.
  // `changed` therefore cannot come from comparing the two summaries alone.
  EXPECT_EQ(run->before, run->after);
  EXPECT_TRUE(run->changed);
  // The files return to the state ahead of the committed change, not to "after" and not to what
  // lay there when the run began.
  EXPECT_EQ(h.tx().current(), test::state_before());
  EXPECT_EQ(h.app().log_lines().back(), "[REPAIR] Completed restore_configuration changed=true\n");
}

// A `codex` on PATH that prints no version: the plan the page reads says how
// to reinstall it, and a recheck asked for anyway is refused before it runs.
TEST(RepairRun, ABrokenCodexCliIsNotOfferedARecheck) {
  test::TxHome tx;
  const fs::path bin = test::use_codex_cli_road(tx.home());
  // The script exists and can be started but fails without printing anything, which makes the CLI
  // broken and not missing.
  test::codex_cli_script(bin / "codex", "exit 1\n");
  auto plan = plan_repair({""});
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->state, "manual_required");
  EXPECT_EQ(plan->action, std::nullopt);
  EXPECT_EQ(plan->detail,
            "检测到 Codex CLI，但版本信息无法读取，需要修复。请重新安装 Codex CLI "
            "后重新检查。重新安装命令：npm install -g @openai/codex");
  test::RecordingApp app;
  auto run = perform_repair(app, {"recheck_official_app", ""});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), kRepairNotAvailableText);
  // The refusal comes before the starting line is logged, so the log holds no trace of an action
  // that was not begun.
  EXPECT_TRUE(app.log_lines().empty());
}

}  // namespace
}  // namespace helmwise
