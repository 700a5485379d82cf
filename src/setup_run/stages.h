#pragma once

// The bodies of the setup run that this module owns. Each takes the run's
// context, may change it, and answers an outcome or one failure text; the
// pipeline turns a failure into the stage's error.

#include <string>

#include "ipc/event_sink.h"
#include "os/result.h"
#include "setup_run/pipeline.h"
#include "setup_run/stage_output.h"

namespace helmwise {

// 1 "检查本机环境": state folders, an interrupted transaction, the Codex
// package (or, when it is missing and may be installed, the install channel).
Result<StageOutcome> stage_check_environment(ipc::EventSink& app, SetupRunContext& ctx);

// 3 "读取可用模型": the gateway's models; an empty model becomes the first id.
Result<StageOutcome> stage_read_models(ipc::EventSink& app, SetupRunContext& ctx);

// 4 "验证模型可用": one real Responses call; a failed one revokes the evidence
// an earlier run saved for the same gateway and model.
Result<StageOutcome> stage_verify_model(ipc::EventSink& app, SetupRunContext& ctx);

// 5 "保存 Codex 设置": key file, models.json, config.json and config.toml
// inside one transaction, which stays open in the context.
Result<StageOutcome> stage_save_settings(ipc::EventSink& app, SetupRunContext& ctx);

// 6 "最终检查": reads back what was written, asks the gateway once more and
// commits the transaction.
Result<StageOutcome> stage_final_check(ipc::EventSink& app, SetupRunContext& ctx);

}  // namespace helmwise
