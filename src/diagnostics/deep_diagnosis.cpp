/*
 * Turns the saved settings and the answers of the gateway and platform into a list of items and
 * one verdict. deep_diagnose drives the run: its local add helper masks each detail, and
 * diagnosis_item attaches the display name. Missing settings, an unreadable key or a failed model
 * list end the run early, while a config mismatch or a billing problem is recorded and the run
 * goes on. Once the paths are resolved, each way out passes through summarize_failed_checks, so a
 * shortened run still yields a full report. The billing and hint helpers make no calls themselves
 * and judge only what they are given.
 */
#include "diagnostics/deep_diagnosis.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/app_paths.h"
#include "common/record_fields.h"
#include "common/utf8.h"
#include "contracts/classify.h"
#include "contracts/redaction.h"
#include "setup/codex_config.h"
#include "setup/gateway_client.h"
#include "setup/gateway_models.h"
#include "setup/gateway_secret.h"
#include "setup/install_state.h"
#include "setup/responses_probe.h"

namespace helmwise {
namespace {

struct ItemName {
  std::string_view id;
  std::string_view name;
};

constexpr std::array<ItemName, 5> kItemNames = {{
    {"config", "Codex 配置一致性"},
    {"key", "密钥读取"},
    {"gateway", "网关连通"},
    {"billing", "计费预检"},
    {"probe", "真实请求测试"},
}};

// Either needle selects the hint. Needles are written in lower case because probe_failure_hint
// lowers the text before searching.
struct ProbeHint {
  std::array<std::string_view, 2> needles;
  std::string_view hint;
};

// Checked in order: a text that names both a recharge and a 403 is about
// the credits, not the key.
constexpr std::array<ProbeHint, 3> kProbeHints = {{
    {{"model_not_allowed", "not available"},
     "该模型未在平台开放，请在模型列表中换一个模型并重新保存设置。"},
    {{"insufficient_credits", "recharge"}, "免费额度已用完且积分不足，请充值积分或升级套餐。"},
    {{"401", "403"}, "Access Key 无效或已吊销，请重新登录平台账号并一键接入。"},
}};
constexpr std::string_view kProbeFallbackHint =
    "模型服务或上游异常，请稍后重试；若持续失败请联系管理员。";

constexpr const char* kNotConfigured = "尚未完成模型服务设置，请先在「开始使用」完成配置。";
constexpr const char* kConfigChanged =
    "config.toml 与Helmwise保存的设置不一致（可能被手工修改或损坏）。Codex "
    "实际用的配置和诊断对象不同，请在「开始使用」重新保存设置。";
constexpr const char* kNotPlatform = "非平台网关，无计费信息";

std::string limit_text(std::int64_t limit) {
  return limit < 0 ? std::string("不限") : std::to_string(limit);
}

// The comparison is strict: 49 of 50 is below the limit, 50 of 50 is used up. A limit of 0 is
// never below, even with nothing used.
bool below_limit(std::int64_t used, std::int64_t limit) { return limit < 0 || used < limit; }

}  // namespace

// The id is not validated: one that is absent from kItemNames gives an item with an empty name.
DiagnosisItem diagnosis_item(std::string_view id, std::string_view status, std::string detail) {
  std::string_view name;
  for (const auto& entry : kItemNames) {
    if (entry.id == id) name = entry.name;
  }
  return DiagnosisItem{std::string(id), std::string(name), std::string(status), std::move(detail)};
}

// The verdict is derived from the joined names, so an id that can fail needs a name in kItemNames.
// An empty list counts as ok, and "warn" or "skipped" leave the verdict alone.
DeepDiagnosisReport summarize_failed_checks(std::vector<DiagnosisItem> items) {
  DeepDiagnosisReport report;
  std::string failed;
  for (const auto& item : items) {
    if (item.status != "fail") continue;
    if (!failed.empty()) failed += "、";
    failed += item.name;
  }
  report.ok = failed.empty();
  report.summary = report.ok ? "全部检查通过：Codex 的真实调用路径工作正常" : "发现问题：" + failed;
  // Moved only now, because the loop above reads the names from these items.
  report.items = std::move(items);
  return report;
}

DiagnosisItem billing_quota_item(const PlatformKeyBilling& facts) {
  const std::string plan = facts.plan.value_or("free");
  const std::int64_t balance = facts.balance.value_or(0);
  const std::int64_t requests = facts.today_requests.value_or(0);
  const std::int64_t tokens = facts.today_tokens.value_or(0);
  const std::int64_t request_limit = facts.daily_quota.value_or(0);
  const std::int64_t token_limit = facts.daily_tokens.value_or(0);

  std::string line = "套餐 " + plan + " · 今日 " + std::to_string(requests) + "/" +
                     limit_text(request_limit) + " 次、" + std::to_string(tokens) + "/" +
                     limit_text(token_limit) + " tokens · 积分余额 " + std::to_string(balance);
  // Both limits must have room. With 50/50 requests, unlimited tokens and a balance of 20, this
  // test fails and the credits decide: pass with a note. With a balance of 0 the same usage fails.
  if (below_limit(requests, request_limit) && below_limit(tokens, token_limit)) {
    return diagnosis_item("billing", "pass", std::move(line));
  }
  if (balance > 0) {
    return diagnosis_item("billing", "pass", line + "（免费额度已用完，将按量扣积分）");
  }
  return diagnosis_item(
      "billing", "fail",
      line + "。免费额度已用完且积分余额不足，Codex 请求会被拒绝：请充值积分或升级套餐。");
}

std::string_view probe_failure_hint(std::string_view failure) {
  const std::string lowered = lower_case_text(failure);
  for (const auto& entry : kProbeHints) {
    for (std::string_view needle : entry.needles) {
      if (contains_failure_needle(lowered, needle)) return entry.hint;
    }
  }
  return kProbeFallbackHint;
}

Result<DeepDiagnosisReport> deep_diagnose() {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();

  // The details reach the page: a gateway or platform that echoes the key
  // (or any other secret) must not bring it there.
  HeldSecrets held;
  std::vector<DiagnosisItem> items;
  // Holds a reference to items, so it must not be called once items has been moved into the
  // summary.
  auto add = [&items](std::string_view id, std::string_view status, std::string_view detail) {
    items.push_back(diagnosis_item(id, status, mask_outside_text(detail)));
  };

  auto state = read_install_state(paths->stateDir);
  if (!state) {
    add("config", "fail", kNotConfigured);
    return summarize_failed_checks(std::move(items));
  }

  if (codex_config_matches_state(paths->codexConfigPath, *state)) {
    add("config", "pass", "config.toml 与Helmwise设置一致（模型 " + state->model + "）");
  } else {
    // No return here: the later checks use the saved state, not config.toml, and still tell
    // whether those settings work.
    add("config", "fail", kConfigChanged);
  }

  auto key = resolve_gateway_secret_for(state->gatewayBaseUrl, state->tokenMode, state->keyPath,
                                        state->secretStorage);
  // Only a failed read stops the run. A successful read may still hold no key, and success adds no
  // "key" item.
  if (!key) {
    add("key", "fail", "无法读取已保存的 Access Key：" + key.error());
    return summarize_failed_checks(std::move(items));
  }
  // Held before the first network call, so that error texts from the gateway and platform are
  // already covered when add masks them.
  held.hold(*key);

  // The list and the probe each get a client of their own.
  auto models = fetch_router_models(new_router_client(state->gatewayBaseUrl, *key));
  if (!models) {
    add("gateway", "fail", models.error());
    return summarize_failed_checks(std::move(items));
  }
  add("gateway", "pass", "模型列表可用（" + std::to_string(models->size()) + " 个模型）");

  // The emptiness test must come first, since the second operand dereferences the key.
  if (!*key || !is_platform_key(**key)) {
    add("billing", "skipped", kNotPlatform);
  } else if (auto billing = verify_platform_token(**key); !billing) {
    // A failed lookup says nothing about the quota, so it is a "warn": the report can stay ok and
    // the probe still runs.
    add("billing", "warn", "无法获取计费信息：" + billing.error());
  } else {
    DiagnosisItem item = billing_quota_item(*billing);
    // Passed through add again rather than pushed directly, because the plan name in the detail
    // comes from the platform and needs masking.
    add("billing", item.status, item.detail);
  }

  auto probe =
      probe_responses_endpoint(new_router_client(state->gatewayBaseUrl, *key), state->model);
  if (probe) {
    add("probe", "pass", "模型 " + probe->model + " 请求成功（协议 " + probe->protocol + "）");
  } else {
    const std::string& text = probe.error();
    // The hint is chosen from the unmasked error, and add then masks the combined text.
    add("probe", "fail", text + "。" + std::string(probe_failure_hint(text)));
  }
  return summarize_failed_checks(std::move(items));
}

json::Value to_json_value(const DiagnosisItem& item) {
  // The quoted names are the JSON keys, so renaming a member does not change the output, but
  // editing a string does.
  static constexpr auto kFields = json::record(
      "DiagnosisItem", json::field("id", &DiagnosisItem::id),
      json::field("name", &DiagnosisItem::name), json::field("status", &DiagnosisItem::status),
      json::field("detail", &DiagnosisItem::detail));
  return json::write(item, kFields);
}

json::Value to_json_value(const DeepDiagnosisReport& report) {
  static constexpr auto kFields = json::record(
      "DeepDiagnosisReport", json::field("schemaVersion", &DeepDiagnosisReport::schemaVersion),
      json::field("ok", &DeepDiagnosisReport::ok),
      json::field("summary", &DeepDiagnosisReport::summary),
      json::field("items", &DeepDiagnosisReport::items));
  return json::write(report, kFields);
}

}  // namespace helmwise
