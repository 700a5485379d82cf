#include <optional>
#include <utility>

#include "diagnostics/system_status.h"
#include "official_installer/codex_process.h"
#include "shell/command_rows.h"
#include "shell/official_codex_install.h"
#include "transactions/lifecycle.h"

namespace helmwise {
namespace {

struct RowLabels {
  const char* name;
  std::optional<const char*> gate;
  const char* refusal_stage;
  const char* stage;
  const char* task_failure_text;
};

CommandRow make_row(const RowLabels& labels, CommandBinder bind) {
  CommandRow row;
  row.name = labels.name;
  if (labels.gate) row.gate = *labels.gate;
  row.refusal_stage = labels.refusal_stage;
  row.stage = labels.stage;
  row.task_failure_text = labels.task_failure_text;
  row.bind = std::move(bind);
  return row;
}

// Work that answers a record, or null once it has done its part.
template <class R>
Result<json::Value> answer(Result<R> result) {
  if (!result) return std::move(result).take_failure();
  return to_json_value(*result);
}
Result<json::Value> answer_null(Status status) {
  if (!status) return std::move(status).take_failure();
  return json::Value(nullptr);
}

}  // namespace

// Commands for the system status, the Codex app and the lifecycle actions.
void register_codex_app_commands(CommandTable& table) {
  table.add(make_row(
      {"get_system_status", std::nullopt, "system_status", "system_status", "读取状态失败: "},
      bind_no_args([](CommandContext&) { return answer(build_system_status()); })));

  table.add(make_row(
      {"install_chatgpt_app", "install_chatgpt", "install_chatgpt", "install_chatgpt",
       "安装任务失败: "},
      bind_no_args([](CommandContext& ctx) { return answer(install_official_codex(*ctx.app)); })));

  table.add(make_row(
      {"launch_chatgpt", std::nullopt, "launch_chatgpt", "launch_chatgpt", "启动任务失败: "},
      bind_no_args([](CommandContext&) { return answer_null(launch_codex_app()); })));

  // A refusal by the gate is reported like a failed launch; the restart's
  // own failures under its own label.
  table.add(make_row(
      {"restart_chatgpt", "restart_chatgpt", "launch_chatgpt", "restart_chatgpt", "重启任务失败: "},
      bind_no_args([](CommandContext&) { return answer_null(restart_codex_app()); })));

  table.add(
      make_row({"get_lifecycle_status", std::nullopt, "lifecycle_status", "lifecycle_status",
                "读取应用与数据状态失败: "},
               bind_no_args([](CommandContext&) { return answer(read_lifecycle_status()); })));

  table.add(make_row({"run_lifecycle_action", "lifecycle_action", "lifecycle_action",
                      "lifecycle_action", "应用与数据操作失败: "},
                     bind_record_arg<LifecycleActionRequest>(
                         [](LifecycleActionRequest request) -> Result<BoundCall> {
                           return BoundCall{[request = std::move(request)](CommandContext&) {
                                              return answer(perform_lifecycle_action(request));
                                            },
                                            {},
                                            {}};
                         })));

  // Only an atomic swap and the start of the exit thread: no pool thread
  // needed, and no task that could fail on its own.
  CommandRow handoff = make_row({"complete_helmwise_uninstall_handoff", "helmwise_uninstall",
                                 "lifecycle_action", "lifecycle_action", ""},
                                bind_no_args([](CommandContext& ctx) {
                                  return answer_null(finish_uninstall_handoff(*ctx.app));
                                }));
  handoff.on_task = true;
  table.add(std::move(handoff));
}

}  // namespace helmwise
