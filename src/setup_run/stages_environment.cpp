/*
 * Carries out the environment check, the model listing and the test request of a setup run. The
 * stages hand results on through SetupRunContext: reading the models fills in the list, the
 * modalities and, if none was given, the chosen model, which the test request then needs; its
 * result is left in the context as evidence. A stage stops at its first failure and returns that
 * text. Progress goes to the install log along the way, so lines already sent stay there when a
 * later step fails.
 */
#include <algorithm>
#include <filesystem>

#include "codex_app/failure_texts.h"
#include "codex_app/install_channel.h"
#include "codex_app/package_evidence.h"
#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "common/time_text.h"
#include "ipc/install_log.h"
#include "os/fs.h"
#include "setup/failure_texts.h"
#include "setup/gateway_client.h"
#include "setup/gateway_models.h"
#include "setup/install_state.h"
#include "setup/responses_probe.h"
#include "setup/router_checks.h"
#include "setup_run/failure_texts.h"
#include "setup_run/stages.h"
#include "transactions/recovery.h"

namespace helmwise {
namespace {

Status create_data_folder(const std::filesystem::path& dir, const char* failure_prefix) {
  // The caller's prefix tells which folder failed, since both the state folder and Codex's folder
  // are made through here.
  if (Status made = os::create_private_folders(dir); !made) {
    return failure(failure_prefix + made.error());
  }
  return {};
}

bool lists_model(const std::vector<std::string>& models, const std::string& model) {
  return std::find(models.begin(), models.end(), model) != models.end();
}

}  // namespace

Result<StageOutcome> stage_check_environment(ipc::EventSink& app, SetupRunContext& ctx) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  // Before the first folder is made: records of such paths would not read back.
  if (Status text = require_utf8_paths(*paths); !text) return std::move(text).take_failure();
  if (auto made = create_data_folder(paths->stateDir, kHelmwiseFolderFailed); !made) {
    return std::move(made).take_failure();
  }
  // A bare file name has an empty parent path, and then there is no folder to make.
  const std::filesystem::path codex_dir = paths->codexConfigPath.parent_path();
  if (!codex_dir.empty()) {
    // Private like the data folder: whoever can write into Codex's folder
    // can name its token helper.
    if (auto made = create_data_folder(codex_dir, kCodexConfigDirFailed); !made) {
      return std::move(made).take_failure();
    }
  }

  const std::vector<ManagedFile> files = managed_file_set(*paths);
  auto now = now_rfc3339();
  if (!now) return std::move(now).take_failure();
  // A transaction an ended process left open is settled before this run
  // touches any managed file.
  auto recovered = recover_before_change(paths->stateDir, files, *now);
  // Two levels: the result fails when recovery fails, and a successful one is empty when there was
  // no transaction to report.
  if (!recovered) return std::move(recovered).take_failure();
  if (*recovered) {
    emit_install_log_owned(
        app, "[RECOVERY] Interrupted transaction " + (*recovered)->transactionId + " restored\n");
  }
  emit_install_log_owned(app, "[OK] Codex config: " + path_to_text(paths->codexConfigPath) + "\n");

  auto evidence = detect_official_codex();
  if (!evidence) return std::move(evidence).take_failure();
  // Only a package both installed and trusted passes here. One that is neither trusted nor in
  // "needs_repair" is handled like a missing one and depends on the install option.
  if (evidence->installed && evidence->trusted) {
    emit_install_log_owned(app, "[OK] " + evidence->detail + "\n");
  } else if (evidence->state == "needs_repair") {
    return failure(kCodexPackageUntrusted + evidence->detail);
  } else if (ctx.options.installChatgpt) {
    // With the CLI missing on this road the stage fails even though installation is allowed; the
    // install channel is consulted only off it. This stage installs nothing itself.
    if (on_codex_cli_road()) return failure(std::string(kCodexCliMissingText));
    const InstallChannelInfo channel = describe_install_channel();
    if (!channel.available) return failure(channel.detail);
    emit_install_log_owned(app, "[OK] " + channel.detail + "\n");
  } else {
    return failure(kCodexMissingNoInstall);
  }
  return stage_outcome("环境检查通过");
}

Result<StageOutcome> stage_read_models(ipc::EventSink& app, SetupRunContext& ctx) {
  auto key = resolve_router_key(ctx.options);
  if (!key) return std::move(key).take_failure();
  // Must come before the key is moved into the client below, after which *key can no longer be
  // relied on.
  ctx.secrets.hold(*key);
  auto entries = fetch_router_models(new_router_client(ctx.options.gateway, std::move(*key)));
  if (!entries) return std::move(entries).take_failure();
  ctx.model_modalities = collect_model_modalities(*entries);

  std::vector<std::string> ids;
  ids.reserve(entries->size());
  for (const RouterModelEntry& entry : *entries) ids.push_back(entry.id);

  // The gateway never answers an empty list; the ids are in byte order, so
  // the first is the smallest.
  if (ctx.options.model.empty()) {
    // Written back to the context, so the later stages work with this choice: given the ids "m-a"
    // and "m-b" and no model, the run continues with "m-a".
    ctx.options.model = ids.front();
  } else if (!lists_model(ids, ctx.options.model)) {
    return failure(kModelNotListed + ctx.options.model + kModelNotListedTail);
  }

  emit_install_log_owned(app, "[OK] Router: " + ctx.options.gateway + "\n");
  emit_install_log_owned(app, "[OK] Model: " + ctx.options.model + "\n");
  emit_install_log_owned(app, "[OK] Available models: " + std::to_string(ids.size()) + "\n");
  // Taken before the move, because the size of a moved-from vector is not something to count on.
  const std::size_t count = ids.size();
  ctx.models = std::move(ids);

  StageOutcome outcome = stage_outcome("服务可用，已选择 " + ctx.options.model);
  // Keys go in ascending byte order, as StageOutcome asks; "model" sorts before "modelCount"
  // because it is a prefix of it.
  outcome.details["gateway"] = ctx.options.gateway;
  outcome.details["model"] = ctx.options.model;
  outcome.details["modelCount"] = count;
  return outcome;
}

Result<StageOutcome> stage_verify_model(ipc::EventSink& app, SetupRunContext& ctx) {
  // Relies on stage_read_models having filled ctx.models; with an empty list every model is
  // refused here, before a key is resolved or a request sent.
  if (ctx.options.model.empty() || !lists_model(ctx.models, ctx.options.model)) {
    return failure(kNoModelBeforeProbe);
  }
  auto key = resolve_router_key(ctx.options);
  if (!key) return std::move(key).take_failure();
  ctx.secrets.hold(*key);
  auto probe = probe_responses_endpoint(new_router_client(ctx.options.gateway, std::move(*key)),
                                        ctx.options.model);
  if (!probe) {
    // The saved state must not go on claiming a proof this gateway no longer gives.
    if (auto revoked = revoke_responses_verification(ctx.options.gateway, ctx.options.model);
        !revoked) {
      return std::move(revoked).take_failure();
    }
    emit_install_log(app, "[INFO] Previous Responses verification invalidated\n");
    return std::move(probe).take_failure();
  }

  // `r` refers into `probe`, so the move into the context has to stay after the last use of `r`.
  const ResponsesProbeResult& r = *probe;
  emit_install_log(app, "[OK] Responses probe completed\n");
  emit_install_log_owned(app, "[OK] Protocol: " + r.protocol + "\n");
  if (r.request_id) emit_install_log_owned(app, "[OK] Request ID: " + *r.request_id + "\n");

  StageOutcome outcome = stage_outcome("服务已通过测试请求");
  outcome.details["completed"] = r.completed;
  outcome.details["gateway"] = ctx.options.gateway;
  outcome.details["model"] = r.model;
  outcome.details["protocol"] = r.protocol;
  outcome.details["requestId"] = json::or_null(r.request_id);
  ctx.responses_evidence = std::move(*probe);
  return outcome;
}

}  // namespace helmwise
