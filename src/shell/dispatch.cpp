#include "shell/dispatch.h"

#include <exception>

#include "contracts/error_contract.h"

namespace helmwise {
namespace {

void reject_with(ipc::Resolver& resolver, const CommandRow& row, FailureOrigin origin,
                 std::string_view stage, std::string text) {
  if (row.failure_answer) {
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
    return std::string("blocking task panicked: ") + ex.what();
  } catch (...) {
    return "blocking task panicked";
  }
}

void run_call(CommandEnvironment& env, const CommandRow& row, ipc::Invocation& call) {
  ipc::Resolver& resolver = *call.resolver;
  auto work = row.bind(call);
  if (!work) {
    resolver.reject(json::Value(std::move(work).error()));
    return;
  }

  ipc::OperationGuard guard;
  if (row.gate) {
    auto admitted = env.gate->acquire(*row.gate);
    if (!admitted) {
      reject_with(resolver, row, FailureOrigin::gate, row.refusal_stage.value_or(row.stage),
                  std::move(admitted).error());
      return;
    }
    guard = std::move(*admitted);
  }

  CommandContext ctx{env.app, env.states};
  std::optional<CommandResult> outcome;
  try {
    outcome.emplace((*work)(ctx));
  } catch (...) {
    outcome.emplace(failure(row.task_failure_text + describe_exception(std::current_exception())));
  }
  // The page sees the answer only once the gate is free again.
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
  env.pool->spawn([&env, row, call = std::move(call)]() mutable { run_call(env, *row, call); });
  return true;
}

}  // namespace helmwise
