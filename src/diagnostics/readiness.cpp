/*
 * Turns the facts of one status read into a SystemOverview and writes that overview as JSON.
 * recommend_next_action first lets decide choose the overall word and the action, then derives the
 * router and config words and moves the facts' texts into the nested records. to_json_value walks
 * a constant field table; the nested records have tables of their own, and the flat keys are
 * computed from the nested values while writing. Nothing is kept between calls and nothing is read
 * from disk or network, so equal facts give equal overviews.
 */
#include "diagnostics/readiness.h"

#include <utility>

#include "common/record_fields.h"

namespace helmwise {
namespace {

// Points at string literals, which live as long as the program, so a Verdict owns nothing and
// stays valid after the facts are moved from.
struct Verdict {
  const char* overall;
  const char* action_id;
  const char* action_label;
};

// The first rule that holds decides; the order is the priority.
Verdict decide(const StatusFacts& f) {
  // Ready needs every check at once. Trust and the Responses proof are tested by name only here:
  // an installed but untrusted app with matching settings and a reachable gateway falls through to
  // the "action_required" rule for retry_router.
  if (f.appInstalled && f.appTrusted && !f.rollbackFailed && f.appState == "installed" &&
      f.configMatches && f.routerReachable && f.responsesVerified) {
    return {"ready", "open_chatgpt", "打开 Codex"};
  }
  // Ahead of "needs_repair": both lead to the diagnostics page, but when both hold the user is
  // shown the label about the failed rollback.
  if (f.rollbackFailed) return {"blocked", "open_diagnostics", "查看恢复详情"};
  if (f.appState == "needs_repair") return {"blocked", "open_diagnostics", "查看修复方案"};
  // An unreachable gateway blocks, while a reachable one that lacks some other proof only asks for
  // action. Both offer retry_router, so the overall word is what tells them apart.
  if (f.appInstalled && f.configMatches && !f.routerReachable) {
    return {"blocked", "retry_router", "检查模型服务"};
  }
  // The gateway is reachable by now, since the rule above took the other case.
  if (f.appInstalled && f.configMatches) return {"action_required", "retry_router", "检查模型服务"};
  if (f.appInstalled) return {"action_required", "configure_router", "开始设置"};
  // Reached without an installed app, whatever the settings or the gateway say.
  return {"action_required", "install_chatgpt", "安装并设置"};
}

// Reachability outranks an earlier proof: with routerReachable false and responsesVerified true
// the word is "unreachable". The gateway only separates a saved service that did not answer from
// none saved. The repair rules compare these words literally, so a renamed word must change there
// too.
const char* router_state(const StatusFacts& f) {
  if (f.routerReachable) return f.responsesVerified ? "responses_verified" : "models_verified";
  return f.gateway ? "unreachable" : "not_configured";
}

// A failed rollback hides a match, so this word can be "rollback_failed" while config.present is
// true.
const char* config_state(const StatusFacts& f) {
  if (f.rollbackFailed) return "rollback_failed";
  return f.configMatches ? "verified" : "missing";
}

}  // namespace

// Takes the facts by value so that their strings can be moved into the overview instead of copied.
SystemOverview recommend_next_action(StatusFacts facts) {
  const Verdict verdict = decide(facts);
  SystemOverview o;
  o.schemaVersion = 1;
  o.overall = verdict.overall;
  o.recommendedAction = {verdict.action_id, verdict.action_label};

  o.app.state = facts.appState;
  o.app.installed = facts.appInstalled;
  o.app.name = std::move(facts.appName);
  o.app.version = std::move(facts.appVersion);
  o.app.detail = std::move(facts.appDetail);
  o.app.trusted = facts.appTrusted;
  o.app.source = std::move(facts.appSource);

  o.router.state = router_state(facts);
  o.router.reachable = facts.routerReachable;
  o.router.detail = std::move(facts.routerDetail);
  o.router.gateway = std::move(facts.gateway);
  o.router.model = std::move(facts.model);
  o.router.keyConfigured = facts.keyConfigured;
  o.router.lastVerifiedAt = std::move(facts.lastVerifiedAt);

  o.config.state = config_state(facts);
  // Present means that the settings match the saved state, not that a file exists: a settings file
  // with other content gives false here and "none" as its source.
  o.config.present = facts.configMatches;
  o.config.path = std::move(facts.configPath);
  o.config.effectiveSource = facts.configMatches ? "user" : "none";
  o.config.backupAvailable = facts.backupAvailable;
  o.config.lastTransactionId = std::move(facts.lastTransactionId);

  o.platform = std::move(facts.platform);
  o.architecture = std::move(facts.architecture);
  return o;
}

namespace {

constexpr auto kAppFields =
    json::record("OfficialAppStatus", json::field("state", &OfficialAppStatus::state),
                 json::field("installed", &OfficialAppStatus::installed),
                 json::field("name", &OfficialAppStatus::name),
                 json::field("version", &OfficialAppStatus::version),
                 json::field("detail", &OfficialAppStatus::detail),
                 json::field("trusted", &OfficialAppStatus::trusted),
                 json::field("source", &OfficialAppStatus::source));

constexpr auto kRouterFields = json::record(
    "RouterStatus", json::field("state", &RouterStatus::state),
    json::field("reachable", &RouterStatus::reachable),
    json::field("detail", &RouterStatus::detail), json::field("gateway", &RouterStatus::gateway),
    json::field("model", &RouterStatus::model),
    json::field("keyConfigured", &RouterStatus::keyConfigured),
    json::field("lastVerifiedAt", &RouterStatus::lastVerifiedAt));

constexpr auto kConfigFields = json::record(
    "ConfigStatus", json::field("state", &ConfigStatus::state),
    json::field("present", &ConfigStatus::present), json::field("path", &ConfigStatus::path),
    json::field("effectiveSource", &ConfigStatus::effectiveSource),
    json::field("backupAvailable", &ConfigStatus::backupAvailable),
    json::field("lastTransactionId", &ConfigStatus::lastTransactionId));

constexpr auto kActionFields =
    json::record("RecommendedAction", json::field("id", &RecommendedAction::id),
                 json::field("label", &RecommendedAction::label));

// These wrappers bind a record to its table, so that the overview's table can name one as the
// converter of a nested field.
json::Value app_record(const OfficialAppStatus& app) { return json::write(app, kAppFields); }
json::Value router_record(const RouterStatus& router) { return json::write(router, kRouterFields); }
json::Value config_record(const ConfigStatus& config) { return json::write(config, kConfigFields); }
json::Value action_record(const RecommendedAction& action) {
  return json::write(action, kActionFields);
}

// The flat keys the page also reads repeat nested values, written from them.
template <auto Part, auto Member>
constexpr json::Computed<SystemOverview> flat(std::string_view key) {
  // Reads the nested record first, then its member: with app and installed this yields
  // o.app.installed. Both member pointers are template arguments, so the lambda captures nothing.
  return {key, [](const SystemOverview& o) { return json::member_value(o.*Part.*Member); }};
}

// The key "ready" is worked out from overall at the moment of writing, so the two cannot disagree
// in the output.
constexpr auto kOverviewFields = json::record(
    "SystemOverview", json::field("schemaVersion", &SystemOverview::schemaVersion),
    json::field("overall", &SystemOverview::overall),
    json::field("platform", &SystemOverview::platform),
    json::field("architecture", &SystemOverview::architecture),
    json::field("app", &SystemOverview::app, app_record),
    json::field("router", &SystemOverview::router, router_record),
    json::field("config", &SystemOverview::config, config_record),
    json::field("recommendedAction", &SystemOverview::recommendedAction, action_record),
    flat<&SystemOverview::app, &OfficialAppStatus::installed>("appInstalled"),
    flat<&SystemOverview::app, &OfficialAppStatus::name>("appName"),
    flat<&SystemOverview::app, &OfficialAppStatus::version>("appVersion"),
    flat<&SystemOverview::app, &OfficialAppStatus::detail>("appDetail"),
    flat<&SystemOverview::config, &ConfigStatus::present>("configPresent"),
    flat<&SystemOverview::config, &ConfigStatus::path>("configPath"),
    flat<&SystemOverview::router, &RouterStatus::reachable>("routerReachable"),
    flat<&SystemOverview::router, &RouterStatus::detail>("routerDetail"),
    flat<&SystemOverview::router, &RouterStatus::gateway>("configuredGateway"),
    flat<&SystemOverview::router, &RouterStatus::model>("configuredModel"),
    flat<&SystemOverview::router, &RouterStatus::keyConfigured>("keyConfigured"),
    flat<&SystemOverview::config, &ConfigStatus::backupAvailable>("backupAvailable"),
    json::computed<SystemOverview>(
        "ready", +[](const SystemOverview& o) { return json::Value(o.ready()); }));

}  // namespace

json::Value to_json_value(const SystemOverview& o) { return json::write(o, kOverviewFields); }

}  // namespace helmwise
