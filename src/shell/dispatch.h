#pragma once

#include <any>

#include "desktop/blocking_pool.h"
#include "desktop/invocation.h"
#include "shell/command_table.h"
#include "shell/operation_gate.h"

namespace helmwise {

// What the dispatcher runs calls against: one per window or harness.
struct CommandEnvironment {
  const CommandTable* table = nullptr;
  desktop::AppHandle* app = nullptr;
  std::any* managed_state = nullptr;
  OperationGate* gate = &process_operation_gate();
  desktop::BlockingPool* pool = &desktop::process_blocking_pool();
};

// Starts the call's task and returns true when the name has a row; returns
// false with nothing started otherwise (the framework then refuses it with
// its not-found text). Never blocks on the work.
bool dispatch_command(CommandEnvironment& env, desktop::Invocation call);

// The framework's text for a name without a row.
std::string command_not_found_text(std::string_view name);

}  // namespace helmwise
