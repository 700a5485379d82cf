/*
 * Carries a call from its name to its answer: find the row, bind the arguments, take the locks of
 * a gated row, run the work, free the locks, then resolve or reject. Inline rows do all this on
 * the caller's thread, the others on a pool thread. Bad arguments are rejected with plain text
 * before a lock is touched, while later failures carry a stage.
 */
#include "shell/dispatch.h"

#include <chrono>
#include <exception>
#include <utility>

#include "contracts/error_contract.h"
#include "setup/user_lock.h"
#include "shell/failure_texts.h"

namespace helmwise {
namespace {

void reject_with(ipc::Resolver& resolver, const CommandRow& row, FailureOrigin origin,
                 std::string_view stage, std::string text) {
  if (row.failure_answer) {
    // The flag lets a row turn a failure into a resolved answer, such as null, instead of a
    // rejection.
    auto [ok, value] = row.failure_answer(origin, stage, std::move(text));
    if (ok) {
      resolver.resolve(std::move(value));
    } else {
      resolver.reject(std::move(value));
    }
    return;
  }
  resolver.reject(to_json_value(to_contract_error(stage, text)));
}

// The runtime's description of work that ended by throwing.
std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return kTaskPanicked + std::string(": ") + ex.what();
  } catch (...) {
    return kTaskPanicked;
  }
}

// A gated row takes this process's gate, then the user's lock across
// processes, waiting a while for another process's operation to end. A row
// that runs on the caller's own thread never waits.
Result<std::pair<ipc::OperationGuard, UserLockHold>> admit(CommandEnvironment& env,
                                                           const CommandRow& row) {
  // The gate comes first, so a call it refuses never spends time waiting for the user lock.
  auto guard = env.gate->acquire(*row.gate);
  if (!guard) return std::move(guard).take_failure();
  const std::chrono::nanoseconds wait =
      row.runs_inline ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(kUserLockWait);
  auto locked = acquire_user_lock(wait, *env.clock);
  if (!locked) return std::move(locked).take_failure();
  return std::make_pair(std::move(*guard), std::move(*locked));
}

void run_call(CommandEnvironment& env, const CommandRow& row, ipc::Invocation& call) {
  ipc::Resolver& resolver = *call.resolver;
  auto work = row.bind(call);
  if (!work) {
    resolver.reject(json::Value(std::move(work).error()));
    return;
  }

  ipc::OperationGuard guard;
  UserLockHold user_lock;
  if (row.gate) {
    auto admitted = admit(env, row);
    if (!admitted) {
      // A lock that could not be had is reported as a gate refusal too. Restart_chatgpt words it
      // under launch_chatgpt; apply_appearance sets no refusal stage and falls back to
      // appearance_apply.
      reject_with(resolver, row, FailureOrigin::gate, row.refusal_stage.value_or(row.stage),
                  std::move(admitted).error());
      return;
    }
    guard = std::move(admitted->first);
    user_lock = std::move(admitted->second);
  }

  CommandContext ctx{env.app, env.states};
  std::optional<CommandResult> outcome;
  try {
    outcome.emplace((*work)(ctx));
  } catch (...) {
    // A throw becomes an ordinary failure text, for example "启动任务失败: blocking task panicked: " and
    // the exception's message.
    outcome.emplace(failure(row.task_failure_text + describe_exception(std::current_exception())));
  }
  // The page sees the answer only once the gate is free again.
  user_lock.release();
  // Released after the user lock, so the next call through the gate does not find that lock still
  // held by this one.
  guard.release();
  if (outcome->ok()) {
    resolver.resolve(std::move(outcome->value()));
  } else if (ErrorContract* own = outcome->error_contract()) {
    resolver.reject(to_json_value(*own));
  } else {
    reject_with(resolver, row, FailureOrigin::work, row.stage,
                std::move(outcome->failure_text()->text));
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

bool dispatch_command(CommandEnvironment& env, ipc::Invocation call) {
  const CommandRow* row = env.table->find(call.name);
  if (!row) return false;
  if (row->runs_inline) {
    run_call(env, *row, call);
    return true;
  }
  // The task keeps a reference to the environment and a pointer to the row, so both must outlive
  // it; the call itself is moved in.
  env.pool->spawn([&env, row, call = std::move(call)]() mutable { run_call(env, *row, call); });
  return true;
}

}  // namespace helmwise
