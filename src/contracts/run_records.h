#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/strict_json.h"
#include "contracts/error_contract.h"

namespace helmwise {

// The stages of a setup run; the order is the value's index. The first six
// run in every run, "rollback" only after a failure with an open transaction.
enum class SetupStageId : std::uint8_t {
  Preflight,
  InstallChatgpt,
  ValidateRouter,
  ValidateRouterResponse,
  ConfigureCodex,
  Verify,
  Rollback,
};

// "preflight", "install_chatgpt", ... as written into the records.
std::string_view stage_word(SetupStageId stage);
// The Chinese name the page shows for the stage ("检查本机环境", ...).
std::string_view stage_label(SetupStageId stage);

enum class StageStatus : std::uint8_t {
  Waiting,
  Running,
  Complete,
  Skipped,
  Failed,
  Restored,
};

// "waiting", "running", ... as written into the records.
std::string_view status_word(StageStatus status);

// The state of one stage at one moment: the payload of "installer-stage".
struct StageEvent {
  std::uint8_t schemaVersion = 1;
  std::string operationId;
  SetupStageId stage = SetupStageId::Preflight;
  std::string label;
  StageStatus status = StageStatus::Waiting;
  std::string message;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  bool cancellable = false;
  bool recoverable = false;
  // Written exactly as held, so its producer puts keys keyed by data in
  // ascending order; a stage without facts keeps the empty object.
  json::Value details = json::Value::object();

  bool operator==(const StageEvent&) const = default;
};

// The outcome of one setup run: the payload of "installer-finished" and the
// reply of start_setup.
struct OperationResult {
  std::uint8_t schemaVersion = 1;
  std::string operationId;
  bool success = false;
  std::optional<std::int32_t> code;  // set in every finished run
  std::string summary;
  std::vector<StageEvent> stages;  // the final event of each stage that ran
  std::optional<ErrorContract> error;

  bool operator==(const OperationResult&) const = default;
};

inline constexpr std::string_view kSetupSucceededSummary = "Codex 和模型服务都已设置完成";

// The finished run's result: success exactly when there is no error; code 0
// on success, 2 when the error's code is "ROLLBACK_FAILED", else 1; the
// summary is the success line or the error's title.
OperationResult finish_operation(std::string operationId, std::vector<StageEvent> stages,
                                 std::optional<ErrorContract> error);

json::Value to_json_value(const StageEvent& event);
json::Value to_json_value(const OperationResult& result);

}  // namespace helmwise
