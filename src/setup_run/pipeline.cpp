/*
 * Runs a fixed table of setup stages in order and turns whatever happens into one result. The
 * stages share a single context: each body reads what earlier ones left there and may add to it,
 * an open transaction included. Each stage is announced as running, then replaced by a finished or
 * failed record that is both emitted and kept. The first failure ends the loop, and if a
 * transaction is open at that point its files are restored before the result is built. That result
 * is emitted as the last event and also returned.
 */
#include "setup_run/pipeline.h"

#include <array>
#include <utility>

#include "common/atomic_write.h"
#include "common/identifiers.h"
#include "common/time_text.h"
#include "contracts/error_contract.h"
#include "contracts/redaction.h"
#include "helmwise/setup_stages.h"
#include "ipc/install_log.h"
#include "setup_run/prepare_stage.h"
#include "setup_run/stage_records.h"
#include "setup_run/stages.h"

namespace helmwise {
namespace {

using StageBody = Result<StageOutcome> (*)(ipc::EventSink&, SetupRunContext&);

// The stages' words, labels and error stages are the stage table's
// (helmwise/setup_stages.h); here each gets its body.
struct StageRow {
  SetupStageId id;
  StageBody body;
};

// Adapts a stage that needs only the options to the signature the table's function pointers
// require.
Result<StageOutcome> prepare_codex(ipc::EventSink& app, SetupRunContext& ctx) {
  return stage_prepare_codex(app, ctx.options);
}

// Sizes the table and is the total shown in progress. Raising it without adding a row would still
// compile, but leave a row with a null body for the loop to call.
constexpr std::uint64_t kStageCount = 6;

// Row order is run order, and a row's index plus one is the position shown: ValidateRouter, at
// index 2, logs as "[3/6]". The model list has to come before the test request, and that before
// the settings are written.
const std::array<StageRow, kStageCount> kStages{{
    {SetupStageId::Preflight, stage_check_environment},
    {SetupStageId::InstallChatgpt, prepare_codex},
    {SetupStageId::ValidateRouter, stage_read_models},
    {SetupStageId::ValidateRouterResponse, stage_verify_model},
    {SetupStageId::ConfigureCodex, stage_save_settings},
    {SetupStageId::Verify, stage_final_check},
}};

// The moves made here start from "running", which admits every target used;
// a refusal would be a fault of this file, not of the run.
StageEvent moved(Result<StageEvent> event) { return std::move(event).value(); }

json::Value error_details(const ErrorContract& error) {
  json::Value details = json::Value::object();
  details["error"] = to_json_value(error);
  return details;
}

json::Value rollback_details(const OpenTransaction& tx) {
  json::Value details = json::Value::object();
  details["manifestPath"] = path_to_text(tx.manifestPath);
  details["transactionId"] = tx.manifest.transactionId;
  return details;
}

// Summaries and details carry model ids and other gateway texts.
json::Value masked_details(json::Value details) {
  // Recursion brings strings at any depth here; numbers, booleans and null fall through unchanged.
  if (details.is_string()) return mask_outside_text(details.get<std::string>());
  if (details.is_object() || details.is_array()) {
    for (auto& item : details) item = masked_details(std::move(item));
  }
  return details;
}

// Falls back to Unix seconds when the formatted time cannot be had, so a clock failure does not
// hold up the rollback.
std::string completion_time() {
  auto now = now_rfc3339();
  return now ? std::move(*now) : unix_seconds_text();
}

// The rollback's last record, and its error when the restore itself failed:
// that error outranks the stage's.
struct RolledBack {
  StageEvent record;
  // Empty when the files went back; the stage's own error then stands.
  std::optional<ErrorContract> error;
};

// Restores the files the run had begun to write, after the stage that
// failed with `failure_text`.
RolledBack roll_back_failed_run(ipc::EventSink& app, const std::string& operation_id,
                                OpenTransaction& tx, const std::string& failure_text) {
  // The rollback has no row in the table, so it passes the total as its position too: 6 of 6, even
  // after a failure at stage 5.
  StageEvent rollback = new_stage_record(
      operation_id, SetupStageId::Rollback, std::string(stage_label(SetupStageId::Rollback)),
      "正在恢复写入前的设置", kStageCount, kStageCount, false, rollback_details(tx));
  emit_stage(app, rollback);
  emit_install_log(app, "[ROLLBACK] Restoring configuration snapshot\n");
  Status rolled = roll_back_transaction(tx, completion_time(), mask_outside_text(failure_text));
  // Files that went back are a rollback that worked, also when its records
  // could not be saved: the marker stays, and the next recovery finishes them.
  if (rolled || rollback_restored_files(tx)) {
    StageEvent restored =
        moved(finish_rollback_stage(rollback, StageStatus::Restored, "已自动恢复写入前的设置",
                                    false, true, rollback_details(tx)));
    emit_stage(app, restored);
    emit_install_log(app, "[ROLLBACK] Configuration restored\n");
    // Reached without success only when the files were restored, so there is an error to read
    // here.
    if (!rolled) {
      emit_install_log_owned(app, "[ROLLBACK] Transaction record left for the next recovery: " +
                                      rolled.error() + "\n");
    }
    return {std::move(restored), std::nullopt};
  }
  const std::string& rollback_text = rolled.error();
  emit_install_log_owned(app, "[ROLLBACK FAILED] " + rollback_text + "\n");
  // The stage id's numeric value is the index into kSetupStages, so the enum and that table must
  // keep the same order.
  ErrorContract rollback_error = build_contract_error(
      build::kSetupStages.at(static_cast<std::size_t>(SetupStageId::Rollback)).error_stage,
      clean_error_text(rollback_text));
  StageEvent failed_rollback =
      moved(transition_stage(rollback, StageStatus::Failed, rollback_error.message, false, false,
                             error_details(rollback_error)));
  emit_stage(app, failed_rollback);
  return {std::move(failed_rollback), std::move(rollback_error)};
}

}  // namespace

OperationResult run_setup_pipeline(ipc::EventSink& app, SetupOptions options) {
  SetupRunContext ctx;
  ctx.operation_id = new_uuid_string();
  ctx.options = std::move(options);
  // Done before the first stage runs, so the key is already held when texts start to be masked. It
  // reads the context's copy because `options` has been moved from.
  ctx.secrets.hold(ctx.options.key);

  std::vector<StageEvent> finished;
  std::optional<ErrorContract> error;

  for (std::size_t i = 0; i < kStages.size(); ++i) {
    const StageRow& row = kStages[i];
    const std::uint64_t position = i + 1;
    const std::string label(stage_label(row.id));
    StageEvent running = begin_stage(ctx.operation_id, row.id, label, "正在" + label, position,
                                     kStageCount, false, json::Value::object());
    emit_stage(app, running);
    emit_install_log_owned(app, "[" + std::to_string(position) + "/" + std::to_string(kStageCount) +
                                    "] " + label + "\n");

    auto outcome = row.body(app, ctx);
    if (outcome) {
      StageEvent done =
          moved(transition_stage(running, outcome->status, mask_outside_text(outcome->summary),
                                 false, false, masked_details(std::move(outcome->details))));
      emit_stage(app, done);
      finished.push_back(std::move(done));
      continue;
    }

    const std::string failure_text = std::move(outcome).error();
    // Log lines are masked on their way out.
    emit_install_log_owned(app, "[FAIL] " + failure_text + "\n");
    ErrorContract stage_error =
        build_contract_error(build::kSetupStages.at(static_cast<std::size_t>(row.id)).error_stage,
                             clean_error_text(failure_text));
    // Built before `stage_error` is moved into `error` below, since it still reads the message and
    // the recoverable flag.
    StageEvent failed =
        moved(transition_stage(running, StageStatus::Failed, stage_error.message, false,
                               stage_error.recoverable, error_details(stage_error)));
    emit_stage(app, failed);
    finished.push_back(std::move(failed));
    error = std::move(stage_error);

    // A failure with no open transaction has nothing to restore. With one open at position 5, the
    // result carries six records: four finished, the failed one and the rollback's.
    if (ctx.transaction) {
      RolledBack rolled =
          roll_back_failed_run(app, ctx.operation_id, *ctx.transaction, failure_text);
      finished.push_back(std::move(rolled.record));
      if (rolled.error) error = std::move(rolled.error);
      ctx.transaction.reset();
    }
    break;
  }

  OperationResult result =
      finish_operation(ctx.operation_id, std::move(finished), std::move(error));
  app.emit("installer-finished", to_json_value(result));
  return result;
}

}  // namespace helmwise
