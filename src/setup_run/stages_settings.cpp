#include <algorithm>
#include <filesystem>

#include "codex_app/package_evidence.h"
#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "common/time_text.h"
#include "helmwise/build_config.h"
#include "ipc/install_log.h"
#include "os/fs.h"
#include "setup/codex_config.h"
#include "setup/failure_texts.h"
#include "setup/gateway_client.h"
#include "setup/gateway_key.h"
#include "setup/gateway_models.h"
#include "setup/gateway_secret.h"
#include "setup/install_state.h"
#include "setup/model_catalog.h"
#include "setup/router_checks.h"
#include "setup_run/failure_texts.h"
#include "setup_run/stages.h"
#include "transactions/records.h"
#include "transactions/transaction.h"

namespace helmwise {
namespace {

constexpr const char* kProviderId = "helmwise_router";
constexpr const char* kProviderDisplayName = "Helmwise Router";
constexpr const char* kWireApi = "responses";

// How the gateway key is kept after this run.
struct KeyChoice {
  std::string tokenMode;
  std::optional<std::string> keyPath;
  std::optional<std::string> secretStorage;
};

// The key file names the gateway the key is for (the token helper checks it).
Result<KeyChoice> save_key(const std::filesystem::path& key_file, std::string_view key,
                           std::string_view gateway) {
  auto sealed = protect_gateway_key(key, gateway);
  if (!sealed) return std::move(sealed).take_failure();
  if (auto written = write_file_atomically(key_file, sealed->bytes); !written) {
    return failure(kSecretStoreFailed + written.error());
  }
  return KeyChoice{"static", path_to_text(key_file), sealed->storage};
}

// The earlier key file stays as it is. One of an earlier version names no
// gateway: its key is saved again, bound (the settings this run writes name
// the gateway, and the token helper gives them no key that names none).
Result<KeyChoice> reuse_key(const std::filesystem::path& key_file, const InstallState& earlier) {
  auto stored = read_gateway_key(earlier.tokenMode, earlier.keyPath, earlier.secretStorage);
  if (!stored) return std::move(stored).take_failure();
  if (*stored && !(*stored)->gateway) {
    return save_key(key_file, (*stored)->key, earlier.gatewayBaseUrl);
  }
  return KeyChoice{"static", earlier.keyPath, earlier.secretStorage};
}

Result<KeyChoice> store_key(const SetupRunContext& ctx, const std::filesystem::path& state_dir,
                            const std::optional<InstallState>& earlier) {
  const std::filesystem::path key_file = state_dir / kRouterSecretFile;
  if (ctx.options.noAuth) {
    // A stale key file is dropped for a gateway without keys; a failure here
    // changes nothing Codex reads.
    (void)os::remove_entry(key_file);
    return KeyChoice{"none", std::nullopt, std::nullopt};
  }
  KeyDecision decided = decide_gateway_key(ctx.options.gateway, ctx.options.key, true,
                                           [&earlier] { return earlier; });
  if (decided.source == KeySource::Typed) {
    return save_key(key_file, ctx.options.key, ctx.options.gateway);
  }
  // The earlier key file is reused only while it is the one Codex was given.
  if (decided.source == KeySource::Saved && decided.saved->tokenMode == "static" &&
      decided.saved->keyPath && os::names_existing_file(*decided.saved->keyPath)) {
    return reuse_key(key_file, *decided.saved);
  }
  return failure(kAccessKeyNeeded);
}

// Opens the run's transaction over every file this stage writes and marks
// it as writing; from here on a failure leaves it in the context for the
// rollback.
Status open_settings_transaction(SetupRunContext& ctx, const AppPaths& paths) {
  const std::vector<ManagedFile> files = managed_file_set(paths);
  auto created_at = now_rfc3339();
  if (!created_at) return std::move(created_at).take_failure();

  auto opened = begin_transaction(paths.stateDir, ctx.operation_id, "configure", *created_at,
                                  build::kVersion, files);
  if (!opened) return std::move(opened).take_failure();
  ctx.transaction.emplace(std::move(*opened));
  OpenTransaction& tx = *ctx.transaction;
  tx.manifest.status = TransactionStatus::Writing;
  return save_transaction_manifest(tx.manifestPath, tx.manifest);
}

// The state record of this run: the gateway, the model and its proof, and
// how the key is kept.
InstallState new_install_state(const SetupRunContext& ctx, const KeyChoice& key,
                               const ResponsesProbeResult& evidence, std::string verified_at) {
  InstallState state;
  state.version = build::kVersion;
  state.providerId = kProviderId;
  state.providerDisplayName = kProviderDisplayName;
  state.model = ctx.options.model;
  state.gatewayBaseUrl = ctx.options.gateway;
  state.tokenMode = key.tokenMode;
  state.wireApi = kWireApi;
  state.availableModels = ctx.models;
  state.modelInputModalities = ctx.model_modalities;
  state.keyPath = key.keyPath;
  state.secretStorage = key.secretStorage;
  state.responsesVerifiedAt = std::move(verified_at);
  state.responsesProtocol = evidence.protocol;
  state.transactionId = ctx.operation_id;
  state.installedAt = unix_seconds_text();
  return state;
}

// models.json, config.json and config.toml; the state records where the
// catalog went, so the catalog is written first.
Status write_settings_files(const AppPaths& paths, InstallState& state) {
  auto catalog = write_model_catalog(paths.stateDir, state);
  if (!catalog) return std::move(catalog).take_failure();
  state.modelCatalogPath = path_to_text(*catalog);
  if (auto saved = save_install_state(paths.stateDir, state); !saved) {
    return std::move(saved).take_failure();
  }

  std::optional<TokenHelperCommand> helper;
  if (state.tokenMode != "none") {
    auto command = build_token_helper_command(paths.stateDir, state.gatewayBaseUrl);
    if (!command) return std::move(command).take_failure();
    helper = std::move(*command);
  }
  return write_codex_config(paths.codexConfigPath, state, helper);
}

StageOutcome settings_saved_outcome(const AppPaths& paths, const InstallState& state,
                                    const std::string& transaction_id) {
  StageOutcome outcome = stage_outcome("模型服务设置已安全保存");
  outcome.details["configPath"] = path_to_text(paths.codexConfigPath);
  outcome.details["keyProtected"] = state.tokenMode != "none";
  outcome.details["model"] = state.model;
  outcome.details["provider"] = state.providerId;
  outcome.details["responsesProtocol"] = *state.responsesProtocol;
  outcome.details["responsesVerifiedAt"] = *state.responsesVerifiedAt;
  outcome.details["transactionId"] = transaction_id;
  return outcome;
}

}  // namespace

Result<StageOutcome> stage_save_settings(ipc::EventSink& app, SetupRunContext& ctx) {
  const auto& evidence = ctx.responses_evidence;
  if (!evidence || !evidence->completed || evidence->model != ctx.options.model) {
    return failure(kProbeNotDoneBeforeWrite);
  }

  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  // Refused as Codex's settings, not as a file the snapshot cannot copy.
  if (Status readable = check_codex_config_readable(paths->codexConfigPath); !readable) {
    return std::move(readable).take_failure();
  }
  if (Status opened = open_settings_transaction(ctx, *paths); !opened) {
    return std::move(opened).take_failure();
  }

  std::optional<InstallState> earlier;
  if (auto read = read_install_state(paths->stateDir)) earlier = std::move(*read);

  auto key = store_key(ctx, paths->stateDir, earlier);
  if (!key) return std::move(key).take_failure();

  auto verified_at = now_rfc3339();
  if (!verified_at) return std::move(verified_at).take_failure();

  InstallState state = new_install_state(ctx, *key, *evidence, std::move(*verified_at));
  if (Status written = write_settings_files(*paths, state); !written) {
    return std::move(written).take_failure();
  }

  emit_install_log(app, "[OK] Codex provider configuration written\n");
  emit_install_log_owned(app, "[OK] Provider: " + state.providerId + "\n");
  emit_install_log_owned(app, "[OK] Wire API: " + state.wireApi + "\n");
  return settings_saved_outcome(*paths, state, ctx.transaction->manifest.transactionId);
}

Result<StageOutcome> stage_final_check(ipc::EventSink& app, SetupRunContext& ctx) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  // Judged from disk, not from the context: what Codex will actually read.
  auto state = read_install_state(paths->stateDir);
  if (!state) return failure(kVerifyStateReadFailed + state.error());
  if (!codex_config_matches_state(paths->codexConfigPath, *state)) {
    return failure(kConfigVerifyIncomplete);
  }

  // As the token helper gives it to Codex: only a key saved for this gateway.
  auto secret = resolve_gateway_secret_for(state->gatewayBaseUrl, state->tokenMode, state->keyPath,
                                           state->secretStorage);
  if (!secret) return std::move(secret).take_failure();
  ctx.secrets.hold(*secret);
  auto entries = fetch_router_models(new_router_client(state->gatewayBaseUrl, std::move(*secret)));
  if (!entries) return std::move(entries).take_failure();
  const bool listed = std::any_of(entries->begin(), entries->end(),
                                  [&](const RouterModelEntry& e) { return e.id == state->model; });
  if (!listed) return failure(kConfiguredModelGone);
  if (!state->responsesVerifiedAt) return failure(kVerifyNoProbeEvidence);

  auto evidence = detect_official_codex();
  if (!evidence) return std::move(evidence).take_failure();
  if (!evidence->installed || !evidence->trusted) return failure(kVerifyCodexMissing);

  if (!ctx.transaction) return failure(kVerifyNoTransaction);
  auto committed_at = now_rfc3339();
  if (!committed_at) return std::move(committed_at).take_failure();
  if (auto committed = commit_transaction(*ctx.transaction, *committed_at); !committed) {
    return std::move(committed).take_failure();
  }
  const std::string transaction_id = ctx.transaction->manifest.transactionId;
  ctx.transaction.reset();

  // The CLI road's Codex is no app package: the line names what was checked.
  emit_install_log(app, evidence->source == kCodexCliSource ? "[OK] Codex CLI verified\n"
                                                            : "[OK] Codex app package verified\n");
  emit_install_log(app, "[OK] Codex config verified\n");
  emit_install_log(app, "[OK] Router connection verified\n");

  StageOutcome outcome = stage_outcome("全部检查通过，可以打开 Codex");
  outcome.details["app"] = evidence->name;
  outcome.details["gateway"] = state->gatewayBaseUrl;
  outcome.details["model"] = state->model;
  outcome.details["transactionId"] = transaction_id;
  return outcome;
}

}  // namespace helmwise
