#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/strict_json.h"
#include "contracts/error_contract.h"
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

// How a command's work ends: with its answer, with a failure text that the
// dispatcher turns into the row's error contract, or with an error contract
// of the work's own (the updater's, a failure under a stage of its own),
// which reaches the page as it is.
class [[nodiscard]] CommandResult {
 public:
  CommandResult(json::Value answer) : state_(std::in_place_index<0>, std::move(answer)) {}
  CommandResult(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}
  CommandResult(ErrorContract error) : state_(std::in_place_index<2>, std::move(error)) {}
  CommandResult(Result<json::Value> result)
      : CommandResult(result ? CommandResult(std::move(result).value())
                             : CommandResult(std::move(result).take_failure())) {}

  bool ok() const { return state_.index() == 0; }
  json::Value& value() { return std::get<0>(state_); }
  // The failure, or nullptr for an answer and for the other kind.
  Failure* failure_text() { return std::get_if<1>(&state_); }
  ErrorContract* error_contract() { return std::get_if<2>(&state_); }

 private:
  std::variant<json::Value, Failure, ErrorContract> state_;
};

// The work of one call, its arguments already decoded and bound. Runs on a
// blocking-pool thread unless its row runs it inline.
using CommandWork = std::function<CommandResult(CommandContext&)>;

// Decodes the call's arguments and binds them to the work. A failure is the
// framework's plain refusal text; nothing else runs after it.
using CommandBinder = std::function<Result<CommandWork>(const ipc::Invocation&)>;

// Where a failure that the dispatcher words itself came from.
enum class FailureOrigin {
  gate,  // the gate refused the call: another operation runs
  work,  // the work failed with a text, or threw
};

// One row of the command table, fixed at build time. Rows are written with
// designated initialisers, in this order:
//   table.add({.name = "...", .gate = "...", .refusal_stage = "...", .stage = "...",
//              .task_failure_text = "...", .bind = bind_...(...)});
struct CommandRow {
  std::string name;
  std::optional<std::string> gate;  // gate name, for gated commands
  // Stage label of a gate refusal, when it is not `stage`; only a gated row
  // may set it.
  std::optional<std::string> refusal_stage;
  std::string stage;              // stage label of every other failure
  std::string task_failure_text;  // precedes the description of a failed task
  // Work that neither blocks nor waits runs on the dispatching thread
  // instead of a pool thread.
  bool runs_inline = false;
  CommandBinder bind;
  // Replaces the error contract of a failure the dispatcher words itself,
  // for commands that answer in a form of their own (the updater's errors,
  // the null of the recharge tiers). A contract of the work's own is
  // answered as it is.
  std::function<std::pair<bool, json::Value>(FailureOrigin origin, std::string_view stage,
                                             std::string text)>
      failure_answer;
};

// The 38 names the page may call, in the order of the command list.
extern const std::array<std::string_view, 38> kCommandNames;

// The rows whose work exists. A name without a row is refused like an
// unknown name, never answered by a placeholder.
class CommandTable {
 public:
  // Registers a row; the name must be one of kCommandNames, and a row
  // without a gate has no refusal stage. A wrong row throws std::logic_error.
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
                            std::function<CommandResult(std::string value, CommandContext&)> work);
CommandBinder bind_integer_arg(std::string key,
                               std::function<CommandResult(int64_t value, CommandContext&)> work);

// The argument under `key`, or the framework's refusal text.
Result<const json::Value*> call_argument(const ipc::Invocation& call, const std::string& key);
// The refusal of a value found under `key` that does not decode, for `reason`.
Failure invalid_argument(const ipc::Invocation& call, const std::string& key,
                         const std::string& reason);

// A record argument (one of contracts/requests.h), decoded by name or by
// position.
template <class R>
CommandBinder bind_record_arg(std::string key,
                              std::function<CommandResult(R record, CommandContext&)> work) {
  return [key = std::move(key),
          work = std::move(work)](const ipc::Invocation& call) -> Result<CommandWork> {
    auto value = call_argument(call, key);
    if (!value) return std::move(value).take_failure();
    Result<R> record = decode_request_value<R>(**value);
    if (!record) return invalid_argument(call, key, record.error());
    return CommandWork([work, record = std::move(*record)](CommandContext& ctx) mutable {
      return work(std::move(record), ctx);
    });
  };
}

}  // namespace helmwise
