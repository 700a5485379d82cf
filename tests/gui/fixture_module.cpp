// The window host over a test page, with scripted rows under real command
// names so the page can exercise the bridge: reports come back on standard
// error for the test to read. Never part of the program.

#include <chrono>
#include <string>
#include <thread>

#include "desktop/start_up.h"
#include "os/file.h"
#include "report_row.h"
#include "shell/rows/rows.h"

extern "C" {
GResource* helmwise_frontend_get_resource(void);
void helmwise_frontend_register_resource(void);
}

namespace {
using namespace helmwise;

// The texts the page must receive unchanged as event payloads.
json::Value hostile_payloads() {
  return json::Value::array({"line\u2028separator\u2029end", "\"quoted\" 'single' \\back\\",
                             "</script><script>window.pwned=1</script>", "中文 🙂\n"});
}

CommandTable fixture_commands() {
  CommandTable table = build_command_table();
  table.add(test::report_row());

  // Emits every hostile payload, then a record, then answers: the page
  // checks that all events arrive, in order, before the answer.
  table.add({
      .name = "get_lifecycle_status",
      .stage = "lifecycle",
      .task_failure_text = "events failed: ",
      .bind = bind_no_args([](CommandContext& ctx) -> Result<json::Value> {
        json::Value texts = hostile_payloads();
        for (const auto& text : texts) ctx.app->emit("installer-log", text);
        json::Value record = json::Value::object();
        record["texts"] = texts;
        ctx.app->emit("installer-finished", record);
        return json::Value(static_cast<int>(texts.size()) + 1);
      }),
  });

  // Fails like a command body does: the page gets the error object.
  table.add({
      .name = "launch_chatgpt",
      .stage = "launch_chatgpt",
      .task_failure_text = "launch failed: ",
      .bind = bind_no_args([](CommandContext&) -> Result<json::Value> {
        return failure("启动 Codex 失败: Permission denied");
      }),
  });

  // Work that outlives the window: closing must not wait for it.
  table.add({
      .name = "run_deep_diagnosis",
      .stage = "diagnosis",
      .task_failure_text = "slow failed: ",
      .bind = bind_no_args([](CommandContext&) -> Result<json::Value> {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return json::Value(nullptr);
      }),
  });

  // The application handle's exit and restart, as command bodies use them.
  table.add({
      .name = "complete_helmwise_uninstall_handoff",
      .stage = "lifecycle",
      .task_failure_text = "exit failed: ",
      .bind = bind_no_args([](CommandContext& ctx) -> Result<json::Value> {
        ctx.app->exit(3);
        return json::Value(nullptr);
      }),
  });

  table.add({
      .name = "restart_chatgpt",
      .stage = "restart_chatgpt",
      .task_failure_text = "restart failed: ",
      .bind = bind_no_args([](CommandContext& ctx) -> Result<json::Value> {
        ctx.app->restart();
        return json::Value(nullptr);
      }),
  });
  return table;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int helmwise_window_main(
    int argc, char** argv, helmwise::os::File* instance_socket) {
  helmwise_frontend_register_resource();
  desktop::WindowModule module;
  module.frontend = helmwise_frontend_get_resource();
  module.commands = fixture_commands;
  return desktop::run_window_app(argc, argv, std::move(*instance_socket), module);
}
