#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codex_app/failure_texts.h"
#include "common/strict_json.h"
#include "contracts/results.h"
#include "ipc/failure_texts.h"
#include "lifecycle/failure_texts.h"
#include "lifecycle/lifecycle.h"
#include "shell/dispatch.h"
#include "shell/rows/rows.h"
#include "support/harness_process.h"
#include "support/recording_app.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
using namespace std::chrono_literals;
using json::Value;

// A harness driven line by line, so a test can wait for an event (a gated
// command that has taken the gate) before it sends the next call.
class Harness : public test::HarnessProcess {
 public:
  explicit Harness(std::vector<std::string> flags = {})
      : HarnessProcess(HELMWISE_HARNESS, std::move(flags)) {}

  // Answers are matched by id, so several calls can be open at once and be read in another order
  // than they finish.
  Value answer(int id) { return wait_for(answer_to(id), 30s); }
  Value event_payload(const std::string& name) {
    // Lines that are answers have no "event" key, and indexing a constant value with a missing key
    // is not allowed, so contains has to come first. If the wait runs out, the null goes back to
    // the caller, whose comparison then fails.
    Value line =
        wait_for([&](const Value& l) { return l.contains("event") && l["event"] == name; }, 30s);
    return line.is_null() ? line : line["payload"];
  }
};

// The arguments are spliced in as raw JSON text and the command name is not escaped, so both must
// already be valid at their place in the line.
std::string call(int id, const std::string& cmd, const std::string& args = "{}") {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}";
}

// Creates the executable in the temporary home and describes it as trusted. A given publisher
// replaces that one field, so a refusal can be put down to the publisher alone.
nlohmann::json installed_scenario(test::TempHome& home, const std::string& publisher = "") {
  auto evidence = test::trusted_evidence(test::make_codex_executable(home.root()));
  if (!publisher.empty()) evidence["publisher"] = publisher;
  return {{"powershell.exe", {{"evidence", test::evidence_response(evidence)}}}};
}

// Programs started without waiting record their call a moment later.
std::size_t wait_for_calls(const test::Standins& standins, std::string_view program,
                           std::size_t count) {
  // Polls for up to 300 × 10 ms = 3 s. The count is returned rather than a yes or no, so a failing
  // comparison shows how many calls were seen.
  for (int i = 0; i < 300 && standins.calls_of(program).size() < count; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return standins.calls_of(program).size();
}

// The fatal assertions leave this helper only, not the calling test; they guard the indexing below
// them.
void expect_rejected(const Value& answer, const std::string& stage, const std::string& detail) {
  ASSERT_FALSE(answer.is_null());
  EXPECT_FALSE(answer["ok"].get<bool>()) << to_compact_json(answer);
  ASSERT_TRUE(answer["error"].is_object()) << to_compact_json(answer);
  EXPECT_EQ(answer["error"]["stage"], stage);
  EXPECT_EQ(answer["error"]["technical"]["detail"].get<std::string>().rfind(detail, 0), 0u)
      << to_compact_json(answer);
}

TEST(CodexAppCommands, AnswersWithTheStandInsOnPath) {
  test::TempHome home;
  test::Standins standins(home);
  standins.set_scenario(installed_scenario(home));
  Harness h;
  // The four calls go out before any answer is read, so they may overlap. The restart waits until
  // the installation has answered, as both need the gate.
  h.send(call(1, "get_system_status"));
  h.send(call(2, "install_chatgpt_app"));
  h.send(call(3, "launch_chatgpt"));
  h.send(call(4, "get_lifecycle_status"));

  Value status = h.answer(1)["value"];
  EXPECT_EQ(status["schemaVersion"], 1);
  EXPECT_EQ(status["platform"], "Linux");
  EXPECT_EQ(status["app"]["state"], "installed");
  EXPECT_EQ(status["router"]["state"], "not_configured");
  EXPECT_EQ(status["recommendedAction"]["id"], "configure_router");
  EXPECT_EQ(status["ready"], false);

  // A trusted Codex is there: nothing is installed, the answer is the status.
  Value installed = h.answer(2);
  ASSERT_TRUE(installed["ok"].get<bool>()) << to_compact_json(installed);
  EXPECT_EQ(installed["value"]["app"]["state"], "installed");
  EXPECT_EQ(installed["value"]["overall"], status["overall"]);

  EXPECT_EQ(to_compact_json(h.answer(3)), R"({"id":3,"ok":true,"value":null})");

  Value lifecycle = h.answer(4);
  ASSERT_TRUE(lifecycle["ok"].get<bool>()) << to_compact_json(lifecycle);
  EXPECT_EQ(lifecycle["value"]["schemaVersion"], 1);
  EXPECT_EQ(lifecycle["value"]["officialAppInstalled"], true);
  EXPECT_EQ(lifecycle["value"]["managedConfigPresent"], false);

  // Once the installation has freed the gate.
  h.send(call(5, "restart_chatgpt"));
  EXPECT_EQ(to_compact_json(h.answer(5)), R"({"id":5,"ok":true,"value":null})");
  h.finish();
  EXPECT_TRUE(standins.calls_of("winget").empty());
  EXPECT_EQ(standins.calls_of("powershell.exe", "stop").size(), 1u);
  // One start comes from the launch and one from the restart. They are polled for because the
  // answers do not wait for the started program.
  EXPECT_EQ(wait_for_calls(standins, "explorer.exe", 2), 2u);
}

TEST(CodexAppCommands, WorkFailuresCarryTheirStageAndText) {
  struct Case {
    const char* name;
    std::string publisher;  // empty: no Codex at all
    std::string line;
    const char* stage;
    const char* detail;
  } cases[] = {
      {"restart without Codex", "", call(1, "restart_chatgpt"), "restart_chatgpt",
       kCodexNotDetected},
      {"launch without Codex", "", call(1, "launch_chatgpt"), "launch_chatgpt", kCodexNotDetected},
      {"install over an untrusted package", "CN=Someone Else", call(1, "install_chatgpt_app"),
       "install_chatgpt", kCodexPackageUntrusted},
      {"hand-off that was never started", "", call(1, "complete_helmwise_uninstall_handoff"),
       "lifecycle_action", kUninstallHandoffNotStarted},
      {"lifecycle action without confirmation", "",
       call(1, "run_lifecycle_action",
            R"({"request":{"actionId":"delete_helmwise_data","confirmation":"yes"}})"),
       "lifecycle_action", kLifecycleReconfirm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    test::Standins standins(home);
    // Without a scenario no Codex is found, which is what the cases with an empty publisher need.
    if (!c.publisher.empty()) standins.set_scenario(installed_scenario(home, c.publisher));
    Harness h;
    h.send(c.line);
    expect_rejected(h.answer(1), c.stage, c.detail);
    // The application keeps running and the gate is free again.
    h.send(call(2, "complete_helmwise_uninstall_handoff"));
    // The detail tells the two outcomes apart: had the first call kept the gate, this would be the
    // busy text instead of the not-started one.
    expect_rejected(h.answer(2), "lifecycle_action", kUninstallHandoffNotStarted);
    EXPECT_TRUE(standins.calls_of("winget").empty());
    EXPECT_TRUE(standins.calls_of("explorer.exe").empty());
  }
}

// While a gated operation runs, every gated row here is refused at once with
// its own refusal label; arguments that do not decode are refused by the
// framework before the gate is asked.
TEST(CodexAppCommands, RefusalsWhileAnotherOperationHoldsTheGate) {
  test::TempHome home;
  test::Standins standins(home);
  standins.set_scenario(installed_scenario(home));
  Harness h({"--with-test-commands"});
  // Nothing sent later releases this action, so it ends by itself, and the calls below have to
  // arrive before it does.
  h.send(call(1, "run_repair", R"({"request":{"actionId":"hold","errorCode":"2500"}})"));
  EXPECT_EQ(h.event_payload("installer-log"), "start hold");

  // The refusal label may differ from the stage of a failure in the work itself: a restart refused
  // by the gate reports "launch_chatgpt", while one that finds no Codex reports "restart_chatgpt".
  const struct {
    std::string cmd;
    std::string args;
    const char* stage;
  } gated[] = {
      {"install_chatgpt_app", "{}", "install_chatgpt"},
      {"restart_chatgpt", "{}", "launch_chatgpt"},
      {"run_lifecycle_action", R"({"request":{"actionId":"x","confirmation":""}})",
       "lifecycle_action"},
      {"complete_helmwise_uninstall_handoff", "{}", "lifecycle_action"},
  };
  // The gated calls take ids 10 to 13, clear of 20 and 21 below. The reading loop starts again at
  // 10 and walks the same array, so each answer meets its own row.
  int id = 10;
  for (const auto& g : gated) h.send(call(id++, g.cmd, g.args));
  h.send(call(20, "run_lifecycle_action", R"({"request":5})"));
  h.send(call(21, "run_lifecycle_action"));

  id = 10;
  for (const auto& g : gated) {
    SCOPED_TRACE(g.cmd);
    Value a = h.answer(id++);
    expect_rejected(a, g.stage, kOperationBusy + std::string("repair_execute"));
    EXPECT_EQ(a["error"]["code"], "OPERATION_BUSY");
  }
  // Call 20 sends a number where an object belongs and call 21 sends no request. Both get a plain
  // string naming the command, even though the gate is taken.
  for (int plain : {20, 21}) {
    Value a = h.answer(plain);
    EXPECT_FALSE(a["ok"].get<bool>());
    ASSERT_TRUE(a["error"].is_string()) << to_compact_json(a);
    EXPECT_NE(a["error"].get<std::string>().find("run_lifecycle_action"), std::string::npos);
  }
  EXPECT_TRUE(h.answer(1)["ok"].get<bool>());
  // Codex was not touched by any refused call.
  for (const auto& c : standins.calls()) EXPECT_NE(c.value("kind", ""), "stop");
  EXPECT_TRUE(standins.calls_of("explorer.exe").empty());
  EXPECT_TRUE(standins.calls_of("winget").empty());
}

// The hand-off row runs in the dispatcher's own call, not on a pool thread.
class InProcess {
 public:
  // The environment points at this object's own members, so a copied or moved instance would still
  // refer to the first one.
  InProcess() {
    env.table = &table;
    env.app = &app;
    env.states = &states;
    env.gate = &gate;
    env.pool = &pool;
  }

  // The answer, when it was given before dispatch_command returned.
  std::optional<std::pair<bool, Value>> call_now(const std::string& name) {
    auto answer = std::make_shared<std::optional<std::pair<bool, Value>>>();
    ipc::Invocation inv;
    inv.name = name;
    inv.resolver = std::make_shared<ipc::Resolver>(
        [answer](bool ok, Value payload) { *answer = std::make_pair(ok, std::move(payload)); });
    EXPECT_TRUE(dispatch_command(env, std::move(inv)));
    return *answer;
  }

  CommandTable table = build_command_table();
  test::RecordingApp app;
  ipc::StateRegistry states;
  ipc::OperationGate gate;
  ipc::BlockingPool pool{4};
  CommandEnvironment env;
};

TEST(CodexAppCommands, HandOffAnswersAtOnceAndEndsTheApplicationLater) {
  test::TempHome home;
  InProcess p;
  // The flag is global to the process, so it is set by hand here in place of a real uninstall
  // start. The successful call below clears it again.
  UNINSTALL_HANDOFF_STARTED.store(true);

  // Refused by the gate: the hand-off stays pending for a later call.
  {
    auto held = p.gate.acquire("appearance_apply");
    ASSERT_TRUE(held.ok());
    auto refused = p.call_now("complete_helmwise_uninstall_handoff");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->first);
    EXPECT_EQ(refused->second["stage"], "lifecycle_action");
    EXPECT_EQ(refused->second["technical"]["detail"],
              kOperationBusy + std::string("appearance_apply"));
    EXPECT_TRUE(UNINSTALL_HANDOFF_STARTED.load());
  }

  // Taken before the call, so the measured time covers the whole delay up to the exit.
  auto started = std::chrono::steady_clock::now();
  auto done = p.call_now("complete_helmwise_uninstall_handoff");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->first);
  EXPECT_TRUE(done->second.is_null());
  // No exit may be recorded when the answer is already there. It then has to follow within 5 s
  // with code 0, but not sooner than 450 ms after the call, which keeps the answer ahead of the
  // end.
  EXPECT_TRUE(p.app.exit_codes().empty());
  EXPECT_EQ(p.app.wait_for_exit(5s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
  EXPECT_FALSE(UNINSTALL_HANDOFF_STARTED.load());
  EXPECT_EQ(p.gate.active_name(), std::nullopt);
}

}  // namespace
}  // namespace helmwise
