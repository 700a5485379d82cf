#pragma once

#include <utility>

#include "contracts/results.h"
#include "shell/command_table.h"

namespace helmwise {

// The rows of each group of commands, registered by build_command_table.
void register_codex_app_commands(CommandTable& table);

// A gated command without page arguments whose work answers one record.
template <class Work>
CommandRow gated_record_row(const char* name, const char* gate, const char* stage,
                            const char* task_failure_text, Work work) {
  CommandRow row;
  row.name = name;
  row.gate = gate;
  row.refusal_stage = stage;
  row.stage = stage;
  row.task_failure_text = task_failure_text;
  row.bind = bind_no_args([work](CommandContext&) -> Result<json::Value> {
    auto result = work();
    if (!result) return std::move(result).take_failure();
    return to_json_value(*result);
  });
  return row;
}

}  // namespace helmwise
