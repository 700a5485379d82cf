/*
 * Checks how recommend_next_action() turns a flat set of facts into an overview with an overall
 * verdict, one recommended action and the states of router and config. The cases start from
 * all_good() and change only the facts of interest, so each shows which rule wins when several
 * could apply. The other tests fix the JSON form: its key order, its nulls, and the flat top-level
 * keys that repeat nested values.
 */
#include "diagnostics/readiness.h"

#include <gtest/gtest.h>

#include "contracts/results.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

// An installed, trusted Codex with matching settings, a reachable gateway
// and a proven Responses call: every check passes.
StatusFacts all_good() {
  // rollbackFailed is not set here. The ready case relies on its default being false.
  StatusFacts f;
  f.platform = "Windows";
  f.architecture = "x86_64";
  f.appState = "installed";
  f.appSource = "microsoft-store";
  f.appName = "Codex";
  f.appDetail = "已安装";
  f.appVersion = "26.1203.1410.0";
  f.appInstalled = true;
  f.appTrusted = true;
  f.configPath = "C:\\Users\\u\\.codex\\config.toml";
  f.configMatches = true;
  f.routerDetail = "模型请求已验证，当前发现 3 个模型";
  f.routerReachable = true;
  f.gateway = "https://gw.example/v1";
  f.model = "m-1";
  f.lastVerifiedAt = "2026-01-02T03:04:05Z";
  f.responsesVerified = true;
  f.keyConfigured = true;
  f.lastTransactionId = "tx-1";
  f.backupAvailable = true;
  return f;
}

// Takes a copy, so it can be laid over facts that with() has already changed. Gateway, settings
// and the detail text stay as they were, which lets a case combine a missing app with other
// problems.
StatusFacts not_installed(StatusFacts f) {
  f.appState = "not_installed";
  f.appSource = "not-detected";
  f.appInstalled = false;
  f.appTrusted = false;
  f.appVersion.reset();
  return f;
}

// The action's id and label are both listed because the id alone can be ambiguous:
// open_diagnostics is labelled 查看恢复详情 after a failed rollback but 查看修复方案 for a damaged app.
struct RuleCase {
  const char* name;
  StatusFacts facts;
  const char* overall;
  const char* action_id;
  const char* action_label;
  const char* router_state;
  const char* config_state;
};

// A failed rollback outranks everything else. Next comes the state of the app, needing repair or
// missing, then settings that do not match, then an unreachable gateway, and last a missing
// Responses proof or missing trust. Only facts that pass all of these give "ready".
TEST(Readiness, RulesDecideInOrder) {
  // Each case changes its own fresh copy, so no change leaks into another case.
  auto with = [](auto change) {
    StatusFacts f = all_good();
    change(f);
    return f;
  };
  // The router state follows the gateway facts, not the verdict. An untrusted app still shows
  // "responses_verified", and a reachable gateway without that proof shows "models_verified".
  const RuleCase cases[] = {
      {"ready", all_good(), "ready", "open_chatgpt", "打开 Codex", "responses_verified",
       "verified"},
      {"no_responses_proof",
       with([](StatusFacts& f) { f.responsesVerified = false, f.lastVerifiedAt.reset(); }),
       "action_required", "retry_router", "检查模型服务", "models_verified", "verified"},
      {"gateway_fails", with([](StatusFacts& f) { f.routerReachable = false; }), "blocked",
       "retry_router", "检查模型服务", "unreachable", "verified"},
      {"no_saved_state", with([](StatusFacts& f) {
         // Clearing gateway and model gives the router state "not_configured"; the gateway_fails
         // case keeps them and gets "unreachable". The missing settings are judged before the
         // gateway, so the verdict is "action_required" rather than "blocked".
         f.configMatches = false, f.routerReachable = false, f.responsesVerified = false;
         f.gateway.reset(), f.model.reset(), f.lastVerifiedAt.reset();
       }),
       "action_required", "configure_router", "开始设置", "not_configured", "missing"},
      {"settings_differ", with([](StatusFacts& f) { f.configMatches = false; }), "action_required",
       "configure_router", "开始设置", "responses_verified", "missing"},
      {"not_installed_whatever_else",
       not_installed(with([](StatusFacts& f) { f.routerReachable = false; })), "action_required",
       "install_chatgpt", "安装并设置", "unreachable", "verified"},
      {"rollback_failed", with([](StatusFacts& f) { f.rollbackFailed = true; }), "blocked",
       "open_diagnostics", "查看恢复详情", "responses_verified", "rollback_failed"},
      {"rollback_failed_not_installed",
       not_installed(with([](StatusFacts& f) { f.rollbackFailed = true; })), "blocked",
       "open_diagnostics", "查看恢复详情", "responses_verified", "rollback_failed"},
      {"needs_repair_with_working_gateway", with([](StatusFacts& f) {
         // appInstalled is false here, yet the action is not to install: the needs_repair state
         // leads to the diagnostics instead.
         f.appState = "needs_repair", f.appSource = "unknown-package";
         f.appInstalled = false, f.appTrusted = false;
       }),
       "blocked", "open_diagnostics", "查看修复方案", "responses_verified", "verified"},
      {"rollback_before_repair", with([](StatusFacts& f) {
         // Both rules give "blocked" and open_diagnostics, so the label is what shows that the
         // rollback rule won.
         f.appState = "needs_repair", f.appInstalled = false, f.appTrusted = false;
         f.rollbackFailed = true;
       }),
       "blocked", "open_diagnostics", "查看恢复详情", "responses_verified", "rollback_failed"},
      // An installed Codex that is not trusted is never ready.
      {"untrusted_everything_else_fine", with([](StatusFacts& f) { f.appTrusted = false; }),
       "action_required", "retry_router", "检查模型服务", "responses_verified", "verified"},
      {"untrusted_gateway_down",
       with([](StatusFacts& f) { f.appTrusted = false, f.routerReachable = false; }), "blocked",
       "retry_router", "检查模型服务", "unreachable", "verified"},
      {"installed_flag_but_other_state", with([](StatusFacts& f) { f.appState = "unknown"; }),
       "action_required", "retry_router", "检查模型服务", "responses_verified", "verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    // present and effectiveSource depend on configMatches alone. In the rollback cases the state
    // is "rollback_failed", yet present stays true and the source stays "user".
    const bool matches = c.facts.configMatches;
    SystemOverview o = recommend_next_action(c.facts);
    EXPECT_EQ(o.overall, c.overall);
    EXPECT_EQ(o.recommendedAction, (RecommendedAction{c.action_id, c.action_label}));
    EXPECT_EQ(o.router.state, c.router_state);
    EXPECT_EQ(o.config.state, c.config_state);
    EXPECT_EQ(o.config.present, matches);
    EXPECT_EQ(o.config.effectiveSource, matches ? "user" : "none");
  }
}

// Comparing the whole text makes a missing, renamed or moved key fail. Unset values such as
// version, gateway and lastTransactionId must be written as null, not left out.
TEST(Readiness, WritesEveryKeyInOrderWithNulls) {
  test::TempHome home;
  StatusFacts f = not_installed(all_good());
  // not_installed() leaves the detail alone, so the text is set here; it is expected twice, as
  // app.detail and as appDetail.
  f.appDetail = "未检测到 Codex";
  f.configMatches = false;
  f.routerReachable = false;
  f.routerDetail = "尚未设置模型服务";
  f.gateway.reset();
  f.model.reset();
  f.lastVerifiedAt.reset();
  f.responsesVerified = false;
  f.keyConfigured = false;
  f.lastTransactionId.reset();
  f.backupAvailable = false;
  // The doubled backslashes in the expected paths are JSON escapes: inside a raw string they stand
  // as written, and each pair encodes one backslash of the path.
  EXPECT_EQ(
      to_compact_json(to_json_value(recommend_next_action(f))),
      R"({"schemaVersion":1,"overall":"action_required","platform":"Windows","architecture":"x86_64",)"
      R"("app":{"state":"not_installed","installed":false,"name":"Codex","version":null,)"
      R"("detail":"未检测到 Codex","trusted":false,"source":"not-detected"},)"
      R"("router":{"state":"not_configured","reachable":false,"detail":"尚未设置模型服务",)"
      R"("gateway":null,"model":null,"keyConfigured":false,"lastVerifiedAt":null},)"
      R"("config":{"state":"missing","present":false,"path":"C:\\Users\\u\\.codex\\config.toml",)"
      R"("effectiveSource":"none","backupAvailable":false,"lastTransactionId":null},)"
      R"("recommendedAction":{"id":"install_chatgpt","label":"安装并设置"},)"
      R"("appInstalled":false,"appName":"Codex","appVersion":null,"appDetail":"未检测到 Codex",)"
      R"("configPresent":false,"configPath":"C:\\Users\\u\\.codex\\config.toml",)"
      R"("routerReachable":false,"routerDetail":"尚未设置模型服务","configuredGateway":null,)"
      R"("configuredModel":null,"keyConfigured":false,"backupAvailable":false,"ready":false})");
}

// Each flat key carries the value of the nested key it repeats, set values
// included (the case above has them unset).
TEST(Readiness, FlatKeysRepeatTheNestedValues) {
  test::TempHome home;
  StatusFacts facts = all_good();
  facts.backupAvailable = false;  // one false flag among the true ones
  SystemOverview o = recommend_next_action(facts);
  // A missing backup does not stand in the way of being ready.
  EXPECT_TRUE(o.ready());
  EXPECT_EQ(o.schemaVersion, 1);
  // These three values have no flat counterpart in the table below, so they are checked on the
  // overview itself.
  EXPECT_EQ(o.config.lastTransactionId, "tx-1");
  EXPECT_EQ(o.router.lastVerifiedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(o.app.source, "microsoft-store");
  // Nested and flat values come from the same document, so the table states only which names
  // belong together, for example configuredGateway with router.gateway.
  const json::Value wire = to_json_value(o);
  const std::pair<const char*, json::Value> flat[] = {
      {"appInstalled", wire.at("app").at("installed")},
      {"appName", wire.at("app").at("name")},
      {"appVersion", wire.at("app").at("version")},
      {"appDetail", wire.at("app").at("detail")},
      {"configPresent", wire.at("config").at("present")},
      {"configPath", wire.at("config").at("path")},
      {"routerReachable", wire.at("router").at("reachable")},
      {"routerDetail", wire.at("router").at("detail")},
      {"configuredGateway", wire.at("router").at("gateway")},
      {"configuredModel", wire.at("router").at("model")},
      {"keyConfigured", wire.at("router").at("keyConfigured")},
      {"backupAvailable", wire.at("config").at("backupAvailable")},
      {"ready", json::Value(true)},
  };
  for (const auto& [key, nested] : flat) {
    SCOPED_TRACE(key);
    // ASSERT leaves the test before at() is asked for a key that is not there.
    ASSERT_TRUE(wire.contains(key));
    // Two nulls would compare equal and prove nothing, so each nested value must be set.
    EXPECT_FALSE(nested.is_null());
    EXPECT_EQ(wire.at(key), nested);
  }
}

}  // namespace
}  // namespace helmwise
