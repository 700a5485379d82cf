#pragma once

#include <any>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "contracts/requests.h"
#include "desktop/invocation.h"
#include "os/result.h"

namespace helmwise {

// What a command's work may use besides its decoded arguments.
struct CommandContext {
  desktop::AppHandle* app = nullptr;
  std::any* managed_state = nullptr;
};

// The work of one call, its arguments already decoded and bound. Runs on a
// blocking-pool thread; a failure is the work's own text.
using CommandWork = std::function<Result<json::Value>(CommandContext&)>;

struct BoundCall {
  CommandWork work;
  // A check placed on the task before the work, with its own stage label.
  std::function<Status(CommandContext&)> precheck;
  std::string precheck_stage;
};

// Decodes the call's arguments and binds them to the work. A failure is the
// framework's plain refusal text; nothing else runs after it.
using CommandBinder = std::function<Result<BoundCall>(const desktop::Invocation&)>;

// One row of the command table, fixed at build time.
struct CommandRow {
  std::string name;
  CommandBinder bind;
  std::optional<std::string> gate;  // gate name, for gated commands
  std::string refusal_stage;        // stage label of a gate refusal
  std::string stage;                // stage label of every other failure
  std::string task_failure_text;    // precedes the description of a failed task
  // Work that neither blocks nor waits runs on the dispatching thread
  // instead of a pool thread.
  bool on_task = false;
  // Replaces the error contract of a failure, for commands that answer in a
  // form of their own (the updater's errors, the null of the recharge tiers).
  std::function<std::pair<bool, json::Value>(std::string_view stage, std::string text)>
      failure_answer;
};

// The 38 names the page may call, in the order of the command list.
extern const std::array<std::string_view, 38> kCommandNames;

// The rows whose work exists. A name without a row is refused like an
// unknown name, never answered by a placeholder.
class CommandTable {
 public:
  // Registers a row; the name must be one of kCommandNames.
  void add(CommandRow row);
  const CommandRow* find(std::string_view name) const;

 private:
  std::map<std::string, CommandRow, std::less<>> rows_;
};

// Binders for the argument shapes the commands take.
CommandBinder bind_no_args(CommandWork work);
CommandBinder bind_text_arg(std::string key,
                            std::function<CommandWork(std::string value)> make_work);
CommandBinder bind_integer_arg(std::string key,
                               std::function<CommandWork(int64_t value)> make_work);

template <class R>
CommandBinder bind_record_arg(std::function<Result<BoundCall>(R record)> make_call) {
  return [make_call = std::move(make_call)](const desktop::Invocation& call) -> Result<BoundCall> {
    Result<R> record =
        call.bytes_payload ? decode_request<R>(BytesPayload{}) : decode_request<R>(call.args);
    if (!record) return std::move(record).take_failure();
    return make_call(std::move(*record));
  };
}

// The table every window and the test harness serve: the rows of every
// subsystem that has registered its commands.
CommandTable build_command_table();

}  // namespace helmwise
