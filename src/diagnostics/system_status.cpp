#include "diagnostics/system_status.h"

#include <string>
#include <utility>

#include "codex_app/package_evidence.h"
#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "common/time_text.h"
#include "contracts/error_contract.h"
#include "contracts/redaction.h"
#include "setup/codex_config.h"
#include "setup/gateway_client.h"
#include "setup/gateway_models.h"
#include "setup/gateway_secret.h"
#include "setup/helper_settings.h"
#include "setup/install_state.h"
#include "setup/user_lock.h"
#include "transactions/legacy_snapshot.h"
#include "transactions/recovery.h"

namespace helmwise {
namespace {

constexpr const char* kNoServiceSet = "尚未设置模型服务";

// The key as Codex will get it. Through the token helper that the settings
// run, judged as the helper judges it (a key file of an earlier version
// names no gateway, and the helper refuses it to settings that name one);
// in any case never a key saved for another gateway than the saved one.
Result<std::optional<std::string>> router_key_as_codex_gets_it(const AppPaths& paths,
                                                               const InstallState& state) {
  auto stored = read_gateway_key(state.tokenMode, state.keyPath, state.secretStorage);
  if (!stored) return std::move(stored).take_failure();
  if (!*stored) return std::optional<std::string>();
  if (auto helper = token_helper_gateway_in_settings(paths.codexConfigPath, state.providerId)) {
    const std::optional<std::string_view> gateway =
        *helper ? std::optional<std::string_view>(**helper) : std::nullopt;
    if (Status same = check_helper_key_gateway(**stored, gateway); !same) {
      return std::move(same).take_failure();
    }
  }
  if ((*stored)->gateway && *(*stored)->gateway != state.gatewayBaseUrl) {
    return failure(kKeyForAnotherGateway);
  }
  return std::optional<std::string>(std::move((*stored)->key));
}

// The gateway half of the facts: what the saved routing state says and what
// one live model-list call shows.
void gather_router_facts(const AppPaths& paths, StatusFacts& facts) {
  auto state = read_install_state(paths.stateDir);
  if (!state) {
    facts.routerDetail = kNoServiceSet;
    return;
  }

  facts.configMatches = codex_config_matches_state(paths.codexConfigPath, *state);
  auto key = router_key_as_codex_gets_it(paths, *state);
  HeldSecrets held;
  Result<std::vector<RouterModelEntry>> models = failure(std::string());
  if (key) {
    held.hold(*key);
    models = fetch_router_models(new_router_client(state->gatewayBaseUrl, std::move(*key)));
  } else {
    models = std::move(key).take_failure();
  }

  const bool verified = state->responsesVerifiedAt.has_value();
  if (models) {
    const std::string n = std::to_string(models->size());
    facts.routerDetail = verified
                             ? "模型请求已验证，当前发现 " + n + " 个模型"
                             : "基础连接可用，发现 " + n + " 个模型；重新保存设置后可完成完整验证";
    facts.routerReachable = true;
  } else {
    facts.routerDetail = clean_error_text(models.error());
    facts.routerReachable = false;
  }

  facts.lastVerifiedAt = state->responsesVerifiedAt;
  facts.responsesVerified = verified;
  facts.gateway = state->gatewayBaseUrl;
  facts.model = state->model;
  facts.keyConfigured = state->tokenMode != "none";
}

// Finishes or rolls back an interrupted transaction and sweeps what the
// ended run left (its temp files too, as a change would), unless an
// operation of this or another of the user's processes runs: its
// transaction is not interrupted, and the read goes on without waiting for
// it. Whether a failed rollback is pending.
bool recover_unless_busy(const std::filesystem::path& state_dir,
                         const std::vector<ManagedFile>& files, const std::string& now) {
  if (auto hold = try_user_lock()) {
    // A transaction that an operation of this process still works on is not
    // interrupted; the recovery itself passes over it.
    if (!recover_before_change(state_dir, files, now)) return true;
  }
  return has_failed_rollback(state_dir);
}

}  // namespace

Result<SystemOverview> build_system_status(const os::MachineFacts& machine) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  const std::vector<ManagedFile> files = managed_file_set(*paths);
  auto now = now_rfc3339();
  if (!now) return std::move(now).take_failure();

  StatusFacts facts;
  facts.rollbackFailed = recover_unless_busy(paths->stateDir, files, *now);

  if (auto last = load_last_transaction(paths->stateDir); last && *last) {
    facts.lastTransactionId = (*last)->transactionId;
  }

  auto evidence = detect_official_codex();
  if (!evidence) return std::move(evidence).take_failure();
  facts.appState = std::move(evidence->state);
  facts.appSource = std::move(evidence->source);
  facts.appName = std::move(evidence->name);
  facts.appDetail = std::move(evidence->detail);
  facts.appVersion = std::move(evidence->version);
  facts.appInstalled = evidence->installed;
  facts.appTrusted = evidence->trusted;

  gather_router_facts(*paths, facts);

  auto committed = find_latest_committed_snapshot(paths->stateDir, files);
  if (!committed) return std::move(committed).take_failure();
  if (*committed) {
    facts.backupAvailable = true;
  } else {
    auto legacy = find_latest_legacy_snapshot(paths->stateDir);
    if (!legacy) return std::move(legacy).take_failure();
    facts.backupAvailable = legacy->has_value();
  }

  facts.platform = machine.os_name;
  facts.architecture = machine.architecture;
  facts.configPath = path_to_text(paths->codexConfigPath);
  return recommend_next_action(std::move(facts));
}

Result<SystemOverview> build_system_status() {
  return build_system_status(os::current_machine_facts());
}

}  // namespace helmwise
