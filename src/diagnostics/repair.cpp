/*
 * Chooses at most one repair for the present status and error code, runs it and reports whether
 * the status changed. plan_repair and perform_repair both read the situation afresh and pass it
 * through repair_action_for_code, so an offer and its execution follow the same rules.
 * perform_repair takes a snapshot, runs the action, reads the situation again and compares the
 * two. The gateway recheck is carried out step by step here, while restoring settings and
 * resetting the appearance are handed to their own modules.
 */
#include "diagnostics/repair.h"

#include <array>
#include <utility>

#include "appearance/appearance_state.h"
#include "codex_app/package_evidence.h"
#include "common/app_paths.h"
#include "common/record_fields.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "contracts/classify.h"
#include "contracts/guidance.h"
#include "contracts/redaction.h"
#include "diagnostics/failure_texts.h"
#include "diagnostics/system_status.h"
#include "ipc/install_log.h"
#include "platform_token/platform_token.h"
#include "setup/codex_config.h"
#include "setup/gateway_client.h"
#include "setup/gateway_models.h"
#include "setup/gateway_secret.h"
#include "setup/install_state.h"
#include "setup/responses_probe.h"
#include "transactions/restore.h"

namespace helmwise {
namespace {

// Counted in bytes after trimming: 64 pass, 65 make the code empty.
constexpr std::size_t kMaxErrorCodeBytes = 64;

// Each action is a function-local static, built on first use and kept until the program ends, so
// pick_action can hand out its address. The id is what the page sends back and what run_action
// compares. The last value asks for confirmation: true for the restore and the appearance reset,
// false for the two checks.
const RepairAction& revalidate_router() {
  static const RepairAction a{"revalidate_router", "重新检查模型服务",
                              "用已保存的地址、模型和密钥重新检查服务，不会改动 Codex 设置。",
                              false};
  return a;
}
const RepairAction& restore_configuration() {
  static const RepairAction a{"restore_configuration", "恢复上次的完整设置",
                              "从备份中恢复Helmwise管理的设置；执行前会再次备份当前状态。", true};
  return a;
}
const RepairAction& clear_appearance_session() {
  static const RepairAction a{"clear_appearance_session", "恢复官方外观",
                              "清除失效的主题状态；不会修改 Codex 安装文件或设置。", true};
  return a;
}
const RepairAction& recheck_official_app() {
  static const RepairAction a{
      "recheck_official_app", "重新检测官方应用",
      "重新检查 Microsoft Store 或 macOS 的应用信息；不会覆盖或卸载现有应用。", false};
  return a;
}

// An empty optional equals none of the codes, so an unknown code name simply fails the rules that
// need one.
bool is_one_of(std::optional<ErrorCode> code, std::initializer_list<ErrorCode> codes) {
  for (ErrorCode c : codes) {
    if (code == c) return true;
  }
  return false;
}

// Returns one of the fixed actions, or null when none applies; the order of the rules is their
// priority. Example: CONFIG_PARSE_FAILED with the config state "missing" and a backup gives the
// restore. Without a backup that rule fails, and since config.present is then false the router
// rule fails too, which leaves null.
const RepairAction* pick_action(const SystemOverview& o, std::string_view code_name,
                                std::string_view selected_theme) {
  const std::optional<ErrorCode> code = error_code_named(code_name);
  // A broken Codex CLI is not mended by checking it again: the plan says how
  // to reinstall it instead.
  if (o.app.state == "needs_repair") {
    return o.app.source == kCodexCliSource ? nullptr : &recheck_official_app();
  }
  // Has to come before the restore rule: "rollback_failed" is not "verified" either, so with a
  // backup and a config code that rule would match.
  if (o.config.state == "rollback_failed") return nullptr;
  // The code alone is not enough. If the settings have been verified since the error, nothing
  // needs restoring and the later rules get their turn.
  if (is_one_of(code, {ErrorCode::CONFIG_PARSE_FAILED, ErrorCode::CONFIG_VERIFY_FAILED,
                       ErrorCode::CONFIG_PERMISSION_DENIED}) &&
      o.config.state != "verified" && o.config.backupAvailable) {
    return &restore_configuration();
  }
  // With the official theme selected there is no theme state to clear.
  if (is_one_of(code, {ErrorCode::APPEARANCE_APPLY_FAILED, ErrorCode::APPEARANCE_STATE_FAILED,
                       ErrorCode::APPEARANCE_STORAGE_FAILED}) &&
      selected_theme != "official") {
    return &clear_appearance_session();
  }
  // Needs no error code, so an empty or unknown one can still lead to a recheck.
  // "responses_verified" has nothing left to prove and "not_configured" has nothing saved to
  // check.
  if (o.config.present &&
      (o.router.state == "models_verified" || o.router.state == "unreachable")) {
    return &revalidate_router();
  }
  return nullptr;
}

json::Value snapshot_value(const StatusSnapshot& s) {
  static constexpr auto kFields =
      json::record("StatusSnapshot", json::field("overall", &StatusSnapshot::overall),
                   json::field("appState", &StatusSnapshot::appState),
                   json::field("routerState", &StatusSnapshot::routerState),
                   json::field("configState", &StatusSnapshot::configState),
                   json::field("appearanceState", &StatusSnapshot::appearanceState));
  return json::write(s, kFields);
}

json::Value action_value(const std::optional<RepairAction>& action) {
  static constexpr auto kFields =
      json::record("RepairAction", json::field("id", &RepairAction::id),
                   json::field("label", &RepairAction::label),
                   json::field("description", &RepairAction::description),
                   json::field("requiresConfirmation", &RepairAction::requiresConfirmation));
  // The plan keeps its action key when there is no action; the value is then null.
  if (!action) return nullptr;
  return json::write(*action, kFields);
}

// The status and the theme travel together, so a plan and its snapshot rest on the same read.
struct Situation {
  SystemOverview overview;
  std::string selected_theme;
};

// Fails as a whole when either half fails, so no plan is made from half a situation. This is more
// than a plain read: build_system_status may finish or roll back an interrupted transaction first,
// and it calls the gateway for its model list when a key can be read.
Result<Situation> read_situation() {
  auto overview = build_system_status();
  if (!overview) return std::move(overview).take_failure();
  auto appearance = appearance::read_appearance_status();
  if (!appearance) return std::move(appearance).take_failure();
  return Situation{std::move(*overview), std::move(appearance->selectedTheme)};
}

// An app that is absent or not trusted still counts as a completed check: its detail goes into the
// summary, and only a failed detection is a failure.
Result<std::string> recheck_app() {
  auto evidence = detect_official_codex();
  if (!evidence) return std::move(evidence).take_failure();
  if (evidence->installed && evidence->trusted)
    return std::string("官方应用已重新检测并通过可信验证");
  return mask_outside_text("已重新检测官方应用，当前仍需处理：" + evidence->detail);
}

// The last return serves clear_appearance_session without comparing the id, so the caller must
// pass the id of a planned action. A new action needs its own branch here, or it would reset the
// appearance.
Result<std::string> run_action(const std::string& id) {
  if (id == revalidate_router().id) return revalidate_router_action();
  if (id == recheck_official_app().id) return recheck_app();
  if (id == restore_configuration().id) {
    auto restored = restore_latest_configuration();
    if (!restored) return std::move(restored).take_failure();
    return std::move(restored->message);
  }
  return appearance::reset_appearance_session();
}

// The plan's state and words when no action applies. The Codex CLI's road
// names the CLI, and for a CLI that is missing or broken says how to
// install it: Helmwise cannot do that itself.
void explain_without_action(const SystemOverview& o, RepairPlan& plan) {
  const bool cli = o.app.source == kCodexCliSource;
  // The cautious answer is set first and the branches below replace only what differs.
  plan.state = "manual_required";
  plan.title = "需要人工确认";
  // Reached only after pick_action found nothing. A ready system with an appearance error and a
  // theme other than "official" still gets its reset and does not come here.
  if (o.overall == "ready") {
    plan.state = "not_needed";
    plan.title = "当前无需修复";
    plan.detail = cli ? "Codex CLI、模型服务和 Codex 设置都已通过检查。"
                      : "Codex 应用、模型服务和 Codex 设置都已通过检查。";
  } else if (cli && o.app.state == "needs_repair") {
    // Only the CLI can be in this state here, because pick_action answers a broken app from
    // another source with a recheck.
    plan.detail = o.app.detail + "。" + std::string(kCodexCliReinstallGuidance);
  } else if (o.config.state == "rollback_failed") {
    plan.title = "自动恢复未完成";
    plan.detail = "为了避免覆盖备份，Helmwise没有继续自动修改。请先导出诊断包。";
  } else if (cli && o.app.state == "not_installed") {
    plan.detail = kCodexCliInstallGuidance;
  } else {
    plan.detail = "当前问题暂无安全的自动修复动作，请导出诊断包，或返回设置页处理。";
  }
}

}  // namespace

// An empty result stands for both no code and a refused one, so callers cannot tell them apart. A
// code such as " CONFIG_PARSE_FAILED " is kept without its spaces, while one with a space or
// hyphen inside is refused whole, not cut.
std::string normalize_repair_error_code(std::string_view code) {
  std::string_view trimmed = trim_unicode(code);
  if (trimmed.size() > kMaxErrorCodeBytes) return {};
  for (char c : trimmed) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return {};
  }
  return std::string(trimmed);
}

RepairPlan repair_action_for_code(const SystemOverview& overview, std::string_view error_code,
                                  std::string_view selected_theme) {
  RepairPlan plan;
  std::string code = normalize_repair_error_code(error_code);
  // A well-formed code that names no ErrorCode, such as "FOO_1", is still reported back in the
  // plan, although it matches none of the code rules.
  if (!code.empty()) plan.errorCode = code;
  if (const RepairAction* action = pick_action(overview, code, selected_theme)) {
    plan.state = "action_available";
    plan.title = "已找到针对当前问题的修复";
    plan.detail = action->description;
    // Copies the shared action, so the plan owns its strings.
    plan.action = *action;
  } else {
    explain_without_action(overview, plan);
  }
  return plan;
}

StatusSnapshot take_status_snapshot(const SystemOverview& overview,
                                    std::string_view selected_theme) {
  return {overview.overall, overview.app.state, overview.router.state, overview.config.state,
          std::string(selected_theme)};
}

Result<RepairPlan> plan_repair(const RepairPlanRequest& request) {
  auto situation = read_situation();
  if (!situation) return std::move(situation).take_failure();
  return repair_action_for_code(situation->overview, request.errorCode, situation->selected_theme);
}

Result<RepairRunResult> perform_repair(ipc::EventSink& log, const RepairRunRequest& request) {
  auto situation = read_situation();
  if (!situation) return std::move(situation).take_failure();
  RepairPlan plan =
      repair_action_for_code(situation->overview, request.errorCode, situation->selected_theme);
  if (!plan.action) return failure(kRepairNotAvailableText);
  // The page's plan may be older than the situation: act only on the one
  // that the situation calls for now.
  if (plan.action->id != request.actionId) return failure(kRepairPlanStaleText);

  RepairRunResult result;
  result.actionId = plan.action->id;
  // Must be taken before the action runs, from the same read that the plan was made from.
  result.before = take_status_snapshot(situation->overview, situation->selected_theme);
  emit_install_log_owned(log, "[REPAIR] Starting " + result.actionId + "\n");

  auto summary = run_action(result.actionId);
  // After a failed action the log holds the start line without a completion line.
  if (!summary) return std::move(summary).take_failure();
  result.summary = std::move(*summary);

  auto after = read_situation();
  // The action has already been carried out at this point, so a failure here does not mean that
  // nothing was changed.
  if (!after) return std::move(after).take_failure();
  // A successful recheck can move routerState from "models_verified" to "responses_verified", and
  // that one differing word is enough to make changed true.
  result.after = take_status_snapshot(after->overview, after->selected_theme);
  // A restore always counts: the files may be back to bytes that read the same.
  result.changed = result.before != result.after || result.actionId == restore_configuration().id;
  emit_install_log_owned(log, "[REPAIR] Completed " + result.actionId +
                                  " changed=" + (result.changed ? "true" : "false") + "\n");
  result.success = true;
  return result;
}

// Works from local checks to live calls: saved state, matching settings, key, model list, then a
// Responses call with the saved model. Only when all of them pass is a new proof saved.
Result<std::string> revalidate_router_action() {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  auto state = read_install_state(paths->stateDir);
  if (!state) return failure(kRouterStateReadFailed + state.error());
  // If the settings differ from the saved state, a check of the saved gateway would prove nothing
  // about the one Codex uses.
  if (!codex_config_matches_state(paths->codexConfigPath, *state)) {
    return failure(kConfigOutOfStep);
  }
  auto key = resolve_gateway_secret_for(state->gatewayBaseUrl, state->tokenMode, state->keyPath,
                                        state->secretStorage);
  if (!key) return std::move(key).take_failure();
  // Failures become the answer after this returns, when the key is no
  // longer held: a gateway that echoes it is masked here.
  HeldSecrets held;
  held.hold(*key);
  // Comes before the client is built, so a refused key is not sent to the gateway.
  if (auto checked = check_platform_key(*key); !checked) {
    return failure(mask_outside_text(checked.error()));
  }

  const RouterClient client = new_router_client(state->gatewayBaseUrl, *key);
  auto models = fetch_router_models(client);
  // A failed list call leaves an earlier proof in place, since it does not show that the model is
  // gone.
  if (!models) return failure(mask_outside_text(models.error()));
  bool listed = false;
  // The ids must be equal in full, and an empty list leaves listed false.
  for (const auto& entry : *models) listed = listed || entry.id == state->model;
  if (!listed) {
    // The old proof is withdrawn before the answer is given. If that fails, its failure is
    // returned instead, because the proof may still be stored.
    if (auto revoked = revoke_responses_verification(state->gatewayBaseUrl, state->model);
        !revoked) {
      return std::move(revoked).take_failure();
    }
    return failure(mask_outside_text(kConfiguredModelNotListed + state->model +
                                     kConfiguredModelNotListedTail));
  }

  // Being listed does not show that the model answers, so the Responses endpoint is tried with it
  // as well.
  auto probe = probe_responses_endpoint(client, state->model);
  if (!probe) {
    if (auto revoked = revoke_responses_verification(state->gatewayBaseUrl, state->model);
        !revoked) {
      return std::move(revoked).take_failure();
    }
    return failure(mask_outside_text(probe.error()));
  }

  // Read after the probe, so the saved time is not earlier than the proof it stands for.
  auto now = now_rfc3339();
  if (!now) return std::move(now).take_failure();
  // This time is what later status reads take as the proof: with it set and the gateway reachable,
  // the router state becomes "responses_verified".
  state->responsesVerifiedAt = std::move(*now);
  state->responsesProtocol = probe->protocol;
  // Without a stored proof later reads would not see this success, so a failed save fails the
  // whole check.
  if (auto saved = save_install_state(paths->stateDir, *state); !saved) {
    return std::move(saved).take_failure();
  }
  return mask_outside_text("模型服务已重新验证，模型 " + state->model + " 可用，协议为 " +
                           probe->protocol);
}

json::Value to_json_value(const RepairPlan& plan) {
  static constexpr auto kFields = json::record(
      "RepairPlan", json::field("schemaVersion", &RepairPlan::schemaVersion),
      json::field("state", &RepairPlan::state), json::field("title", &RepairPlan::title),
      json::field("detail", &RepairPlan::detail), json::field("errorCode", &RepairPlan::errorCode),
      json::field("action", &RepairPlan::action, action_value));
  return json::write(plan, kFields);
}

// Both snapshots go through the same writer, so the page can compare them key by key.
json::Value to_json_value(const RepairRunResult& result) {
  static constexpr auto kFields =
      json::record("RepairRunResult", json::field("schemaVersion", &RepairRunResult::schemaVersion),
                   json::field("actionId", &RepairRunResult::actionId),
                   json::field("success", &RepairRunResult::success),
                   json::field("changed", &RepairRunResult::changed),
                   json::field("summary", &RepairRunResult::summary),
                   json::field("before", &RepairRunResult::before, snapshot_value),
                   json::field("after", &RepairRunResult::after, snapshot_value));
  return json::write(result, kFields);
}

}  // namespace helmwise
