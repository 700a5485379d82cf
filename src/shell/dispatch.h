#pragma once

#include "ipc/blocking_pool.h"
#include "ipc/invocation.h"
#include "ipc/operation_gate.h"
#include "ipc/state_registry.h"
#include "os/clock.h"
#include "shell/command_table.h"

namespace helmwise {

// What the dispatcher runs calls against: one per window or harness.
struct CommandEnvironment {
  const CommandTable* table = nullptr;
  ipc::AppHandle* app = nullptr;
  ipc::StateRegistry* states = nullptr;  // the application's managed state
  ipc::OperationGate* gate = &ipc::process_operation_gate();
  ipc::BlockingPool* pool = &ipc::process_blocking_pool();
  // What a gated call's wait for the user's other processes runs on.
  const os::Clock* clock = &os::system_clock_source();
};

// Starts the call's task and returns true when the name has a row; returns
// false with nothing started otherwise (the framework then refuses it with
// its not-found text). Never blocks on the work.
bool dispatch_command(CommandEnvironment& env, ipc::Invocation call);

// The framework's text for a name without a row.
std::string command_not_found_text(std::string_view name);

}  // namespace helmwise
