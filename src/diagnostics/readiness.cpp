#include "diagnostics/readiness.h"

#include <utility>

namespace helmwise {
namespace {

struct Verdict {
  const char* overall;
  const char* action_id;
  const char* action_label;
};

// The first rule that holds decides; the order is the priority.
Verdict decide(const StatusFacts& f) {
  if (f.appInstalled && f.appTrusted && !f.rollbackFailed && f.appState == "installed" &&
      f.configMatches && f.routerReachable && f.responsesVerified) {
    return {"ready", "open_chatgpt", "打开 Codex"};
  }
  if (f.rollbackFailed) return {"blocked", "open_diagnostics", "查看恢复详情"};
  if (f.appState == "needs_repair") return {"blocked", "open_diagnostics", "查看修复方案"};
  if (f.appInstalled && f.configMatches && !f.routerReachable) {
    return {"blocked", "retry_router", "检查模型服务"};
  }
  if (f.appInstalled && f.configMatches) return {"action_required", "retry_router", "检查模型服务"};
  if (f.appInstalled) return {"action_required", "configure_router", "开始设置"};
  return {"action_required", "install_chatgpt", "安装并设置"};
}

const char* router_state(const StatusFacts& f) {
  if (f.routerReachable) return f.responsesVerified ? "responses_verified" : "models_verified";
  return f.gateway ? "unreachable" : "not_configured";
}

const char* config_state(const StatusFacts& f) {
  if (f.rollbackFailed) return "rollback_failed";
  return f.configMatches ? "verified" : "missing";
}

}  // namespace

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
  o.config.present = facts.configMatches;
  o.config.path = std::move(facts.configPath);
  o.config.effectiveSource = facts.configMatches ? "user" : "none";
  o.config.backupAvailable = facts.backupAvailable;
  o.config.lastTransactionId = std::move(facts.lastTransactionId);

  o.platform = std::move(facts.platform);
  o.architecture = std::move(facts.architecture);
  return o;
}

json::Value to_json_value(const SystemOverview& o) {
  json::Value app = json::Value::object();
  app["state"] = o.app.state;
  app["installed"] = o.app.installed;
  app["name"] = o.app.name;
  app["version"] = json::or_null(o.app.version);
  app["detail"] = o.app.detail;
  app["trusted"] = o.app.trusted;
  app["source"] = o.app.source;

  json::Value router = json::Value::object();
  router["state"] = o.router.state;
  router["reachable"] = o.router.reachable;
  router["detail"] = o.router.detail;
  router["gateway"] = json::or_null(o.router.gateway);
  router["model"] = json::or_null(o.router.model);
  router["keyConfigured"] = o.router.keyConfigured;
  router["lastVerifiedAt"] = json::or_null(o.router.lastVerifiedAt);

  json::Value config = json::Value::object();
  config["state"] = o.config.state;
  config["present"] = o.config.present;
  config["path"] = o.config.path;
  config["effectiveSource"] = o.config.effectiveSource;
  config["backupAvailable"] = o.config.backupAvailable;
  config["lastTransactionId"] = json::or_null(o.config.lastTransactionId);

  json::Value action = json::Value::object();
  action["id"] = o.recommendedAction.id;
  action["label"] = o.recommendedAction.label;

  json::Value out = json::Value::object();
  out["schemaVersion"] = o.schemaVersion;
  out["overall"] = o.overall;
  out["platform"] = o.platform;
  out["architecture"] = o.architecture;
  out["app"] = std::move(app);
  out["router"] = std::move(router);
  out["config"] = std::move(config);
  out["recommendedAction"] = std::move(action);
  // The flat keys, from the records above.
  out["appInstalled"] = o.app.installed;
  out["appName"] = o.app.name;
  out["appVersion"] = json::or_null(o.app.version);
  out["appDetail"] = o.app.detail;
  out["configPresent"] = o.config.present;
  out["configPath"] = o.config.path;
  out["routerReachable"] = o.router.reachable;
  out["routerDetail"] = o.router.detail;
  out["configuredGateway"] = json::or_null(o.router.gateway);
  out["configuredModel"] = json::or_null(o.router.model);
  out["keyConfigured"] = o.router.keyConfigured;
  out["backupAvailable"] = o.config.backupAvailable;
  out["ready"] = o.ready();
  return out;
}

}  // namespace helmwise
