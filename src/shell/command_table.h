#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "contracts/requests.h"
#include "ipc/invocation.h"
#include "ipc/state_registry.h"
#include "os/result.h"

namespace helmwise {

// What a command's work may use besides its decoded arguments.
struct CommandContext {
  ipc::AppHandle* app = nullptr;
  ipc::StateRegistry* states = nullptr;

  // The application's managed state of type T, or nullptr.
  template <class T>
  T* state() const {
    return states ? states->state<T>() : nullptr;
  }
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
using CommandBinder = std::function<Result<BoundCall>(const ipc::Invocation&)>;

// One row of the command table, fixed at build time. Rows are written with
// designated initialisers, in this order:
//   table.add({.name = "...", .gate = "...", .refusal_stage = "...", .stage = "...",
//              .task_failure_text = "...", .bind = bind_...(...)});
struct CommandRow {
  std::string name;
  std::optional<std::string> gate;  // gate name, for gated commands
  std::string refusal_stage;        // stage label of a gate refusal
  std::string stage;                // stage label of every other failure
  std::string task_failure_text;    // precedes the description of a failed task
  // Work that neither blocks nor waits runs on the dispatching thread
  // instead of a pool thread.
  bool on_task = false;
  CommandBinder bind;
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

// Binders for the argument shapes the commands take. Each binder is given
// the key its argument travels under; the framework's refusal texts (a
// missing key, a bytes payload, an undecodable value) are built here, so a
// decoder only ever sees the argument's own value.
CommandBinder bind_no_args(CommandWork work);
CommandBinder bind_text_arg(std::string key,
                            std::function<CommandWork(std::string value)> make_work);
CommandBinder bind_integer_arg(std::string key,
                               std::function<CommandWork(int64_t value)> make_work);

// The argument under `key`, or the framework's refusal text.
Result<const json::Value*> call_argument(const ipc::Invocation& call, const std::string& key);
// The refusal of a value found under `key` that does not decode, for `reason`.
Failure invalid_argument(const ipc::Invocation& call, const std::string& key,
                         const std::string& reason);

// A record argument (one of contracts/requests.h), decoded by name or by
// position.
template <class R>
CommandBinder bind_record_arg(std::string key,
                              std::function<Result<BoundCall>(R record)> make_call) {
  return [key = std::move(key),
          make_call = std::move(make_call)](const ipc::Invocation& call) -> Result<BoundCall> {
    auto value = call_argument(call, key);
    if (!value) return std::move(value).take_failure();
    Result<R> record = decode_request_value<R>(**value);
    if (!record) return invalid_argument(call, key, record.error());
    return make_call(std::move(*record));
  };
}

// The table every window and the test harness serve: the rows of every
// subsystem that has registered its commands (src/shell/rows/).
CommandTable build_command_table();

}  // namespace helmwise
