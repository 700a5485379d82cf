// Drives the program's own dispatcher and command table over JSON lines, so
// the page can be tested in a browser against the real native side:
//
//   stdin:  {"id": 1, "cmd": "get_system_status", "args": {}}
//   stdout: {"id": 1, "ok": true, "value": ...}   or   {"id": 1, "ok": false, "error": ...}
//           {"event": "installer-log", "payload": ...}
//
// With --with-test-commands the harness also serves scripted rows under real
// command names (a gated one that sleeps, an ungated one that echoes), which
// its own tests use to load the dispatcher; they are never part of the
// program. With --print-recent-log it prints, after the last answer, one line
// {"recentLog": [...]} with the progress lines the process kept in memory.
// With --theme-gallery-base URL the appearance rows talk to that theme
// service (a loopback fake) in place of the build's own. With
// --update-endpoint URL and --update-public-key KEY the updater is configured
// with that feed and key in place of the build's settings; --update-ca-pem
// FILE is the certificate authority its requests trust and
// --update-installer-launcher PATH the program an installation hands the
// package to (a stand-in). With --http-limits EXCHANGE_MS WINDOW_MS every
// request uses those as its whole-exchange limit and low-speed window, so a
// trickling peer is shown to end a request in seconds. The program itself
// has none of these.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <istream>
#include <mutex>
#include <string>
#include <thread>

#include "common/http.h"
#include "common/strict_json.h"
#include "contracts/recent_log.h"
#include "contracts/results.h"
#include "os/fs.h"
#include "shell/command_table.h"
#include "shell/dispatch.h"
#include "shell/failure_texts.h"
#include "shell/rows/rows.h"
#include "shell/token_helper.h"
#include "updater/update_check.h"
#include "updater/updater_state.h"

namespace {
using helmwise::json::Value;

std::mutex g_out;

// The longest request line served: well above any real call (the largest,
// a theme image as a data URL, is about 11.2 MB).
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Reads the next line without holding more than the cap of it: a longer
// line is read to its end and given as `too_long` with no text. False at
// the end of the input.
bool read_line(std::istream& in, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  bool any = false;
  char chunk[65536];
  for (;;) {
    in.getline(chunk, sizeof chunk);
    if (in.bad()) return false;
    const bool at_end = in.eof();
    // Without failbit the newline came; gcount counts it, the chunk has not.
    // With failbit (and not at the end) the chunk filled up before it.
    const bool newline = !at_end && !in.fail();
    const std::size_t got = static_cast<std::size_t>(in.gcount()) - (newline ? 1 : 0);
    any = any || got > 0 || !at_end;
    if (!too_long && line.size() + got > kMaxLineBytes) {
      too_long = true;
      std::string().swap(line);
    } else if (!too_long) {
      line.append(chunk, got);
    }
    if (at_end) return any;
    if (newline) return true;
    in.clear();
  }
}

void write_line(const Value& v) {
  std::string line = helmwise::to_compact_json(v);
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class HarnessApp final : public helmwise::ipc::AppHandle {
 public:
  void emit(const std::string& event, const Value& payload) override {
    Value line = Value::object();
    line["event"] = event;
    line["payload"] = payload;
    write_line(line);
  }
  void exit(int code) override {
    std::fflush(stdout);
    std::_Exit(code);
  }
  void restart() override { emit("harness-restart", nullptr); }
};

void add_test_commands(helmwise::CommandTable& table) {
  using namespace helmwise;
  // Gated: holds the gate for `ms` milliseconds, then answers its argument.
  table.add({
      .name = "run_repair",
      .gate = "repair_execute",
      .stage = "repair_execute",
      .task_failure_text = kRepairTaskFailed,
      .bind = bind_record_arg<RepairRunRequest>(
          "request",
          [](RepairRunRequest r, CommandContext& ctx) -> Result<json::Value> {
            int ms = std::atoi(r.errorCode.c_str());
            ctx.app->emit("installer-log", "start " + r.actionId);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            if (r.actionId == "fail") return failure("Permission denied");
            if (r.actionId == "throw") throw std::runtime_error("boom");
            return json::Value(r.actionId);
          }),
  });

  table.add({
      .name = "get_system_status",
      .stage = "status",
      .task_failure_text = kSystemStatusTaskFailed,
      .bind =
          bind_no_args([](CommandContext&) -> Result<json::Value> { return json::Value("ok"); }),
  });
}
}  // namespace

int main(int argc, char** argv) {
  // A setup run through the harness writes the harness itself into Codex's
  // settings as the token helper, so it must answer that call as the program does.
  if (auto code = helmwise::run_token_helper(argc, argv)) {
    std::fflush(stdout);
    std::fflush(stderr);
    return *code;
  }
  bool test_commands = false;
  bool print_recent_log = false;
  std::string gallery_base;
  std::string update_endpoint;
  std::string update_public_key;
  std::string update_ca_pem_file;
  std::string update_launcher;
  for (int i = 1; i < argc; ++i) {
    test_commands = test_commands || std::strcmp(argv[i], "--with-test-commands") == 0;
    print_recent_log = print_recent_log || std::strcmp(argv[i], "--print-recent-log") == 0;
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--theme-gallery-base") == 0 && has_value) gallery_base = argv[++i];
    if (std::strcmp(argv[i], "--update-endpoint") == 0 && has_value) update_endpoint = argv[++i];
    if (std::strcmp(argv[i], "--update-public-key") == 0 && has_value) {
      update_public_key = argv[++i];
    }
    if (std::strcmp(argv[i], "--update-ca-pem") == 0 && has_value) update_ca_pem_file = argv[++i];
    if (std::strcmp(argv[i], "--update-installer-launcher") == 0 && has_value) {
      update_launcher = argv[++i];
    }
    if (std::strcmp(argv[i], "--http-limits") == 0 && i + 2 < argc) {
      const long exchange_ms = std::atol(argv[++i]);
      const long window_ms = std::atol(argv[++i]);
      helmwise::set_http_limits_override(helmwise::HttpLimitsOverride{
          std::chrono::milliseconds(exchange_ms), std::chrono::milliseconds(window_ms)});
    }
  }
  helmwise::CommandTable table = helmwise::build_command_table();
  // A later row of the same name replaces the earlier one.
  if (!gallery_base.empty()) helmwise::register_appearance_commands(table, gallery_base);
  const bool own_updater = !update_endpoint.empty() || !update_public_key.empty() ||
                           !update_ca_pem_file.empty() || !update_launcher.empty();
  if (own_updater) {
    helmwise::UpdateNetwork network;
    if (!update_ca_pem_file.empty()) {
      auto pem = helmwise::os::read_file(update_ca_pem_file);
      if (!pem) {
        std::fprintf(stderr, "--update-ca-pem: %s\n", pem.error().c_str());
        return 2;
      }
      network.ca_pem = std::move(*pem);
    }
    helmwise::register_updater_commands(table, network, update_launcher);
  }
  if (test_commands) add_test_commands(table);
  HarnessApp app;
  helmwise::ipc::StateRegistry states;
  // As the window's set-up step does: this build's updater state, or one
  // with the test's feed and key.
  if (update_endpoint.empty() && update_public_key.empty()) {
    states.manage(helmwise::build_updater_state());
  } else {
    helmwise::UpdateSettings settings = helmwise::build_update_settings();
    settings.endpoint = update_endpoint;
    settings.public_key = update_public_key;
    auto roaming = helmwise::os::roaming_data_dir();
    states.manage(helmwise::build_updater_state(
        settings, roaming ? std::optional<std::filesystem::path>(*roaming) : std::nullopt));
  }
  helmwise::CommandEnvironment env;
  env.table = &table;
  env.app = &app;
  env.states = &states;

  std::string line;
  bool too_long = false;
  while (read_line(std::cin, line, too_long)) {
    if (too_long) {
      Value refused = Value::object();
      refused["id"] = nullptr;
      refused["ok"] = false;
      refused["error"] =
          "request line longer than " + std::to_string(kMaxLineBytes) + " bytes: not read";
      write_line(refused);
      continue;
    }
    if (line.empty()) continue;
    auto request = helmwise::json::parse(line);
    if (!request || !request->is_object() || !request->contains("cmd") ||
        !(*request)["cmd"].is_string()) {
      Value bad = Value::object();
      bad["id"] = nullptr;
      bad["ok"] = false;
      bad["error"] = request ? "request must be an object with a text cmd" : request.error();
      write_line(bad);
      continue;
    }
    Value id = request->contains("id") ? (*request)["id"] : Value(nullptr);
    helmwise::ipc::Invocation call;
    call.name = (*request)["cmd"].get<std::string>();
    call.args = request->contains("args") ? (*request)["args"] : Value::object();
    call.resolver = std::make_shared<helmwise::ipc::Resolver>([id](bool ok, Value payload) {
      Value answer = Value::object();
      answer["id"] = id;
      answer["ok"] = ok;
      answer[ok ? "value" : "error"] = std::move(payload);
      write_line(answer);
    });
    auto resolver = call.resolver;
    std::string name = call.name;
    if (!helmwise::dispatch_command(env, std::move(call))) {
      resolver->reject(Value(helmwise::command_not_found_text(name)));
    }
  }
  // Answer every call still running before the harness ends.
  helmwise::ipc::process_blocking_pool().wait_until_idle();
  if (print_recent_log) {
    Value kept = Value::object();
    kept["recentLog"] = helmwise::recent_log_snapshot();
    write_line(kept);
  }
  return 0;
}
