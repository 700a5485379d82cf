/*
 * Runs the updater commands by name through the dispatcher and checks the answers they resolve
 * with. The fixture registers the command rows and points a CommandEnvironment at its own members;
 * call() wraps a promise in a resolver, dispatches, and waits on the future, so the tests read as
 * plain calls. A test sets the scene first through the shared members: it puts an updater state
 * into the registry or leaves it out, and may take the operation gate before calling.
 */
#include <future>

#include <gtest/gtest.h>

#include "ipc/failure_texts.h"
#include "shell/dispatch.h"
#include "shell/rows/rows.h"
#include "support/recording_app.h"
#include "support/temp_home.h"
#include "updater/updater_state.h"

namespace helmwise {
namespace {
using json::Value;

struct UpdateAnswer {
  bool ok;
  Value payload;
};

// The real update rows behind the dispatcher.
class UpdateCommands : public ::testing::Test {
 protected:
  UpdateCommands() {
    register_updater_commands(table);
    env.table = &table;
    env.app = &app;
    env.states = &states;
    env.gate = &gate;
    env.pool = &pool;
  }

  UpdateAnswer call(const std::string& name) {
    // Shared ownership keeps the promise alive until the resolver is gone, wherever the answer is
    // given. It takes one answer: a second set_value would throw.
    auto promise = std::make_shared<std::promise<UpdateAnswer>>();
    auto future = promise->get_future();
    ipc::Invocation inv;
    inv.name = name;
    inv.resolver = std::make_shared<ipc::Resolver>([promise](bool ok, Value payload) {
      promise->set_value({ok, std::move(payload)});
    });
    EXPECT_TRUE(dispatch_command(env, std::move(inv))) << name;
    // Waits without a time limit, so a command that never resolves hangs the test rather than
    // failing it.
    return future.get();
  }

  test::TempHome home;
  CommandTable table;
  test::RecordingApp app;
  ipc::StateRegistry states;
  ipc::OperationGate gate;
  // Members are destroyed in reverse order, so the pool goes before the gate, states, app and
  // table above it; keep it below what its work may use.
  ipc::BlockingPool pool{4};
  CommandEnvironment env;
};

TEST_F(UpdateCommands, AnUnconfiguredBuildAnswersItsStatusAndRefusesTheRest) {
  states.manage(build_updater_state({}, home.root() / "roaming"));

  UpdateAnswer status = call("get_helmwise_update_status");
  ASSERT_TRUE(status.ok) << status.payload.dump();
  EXPECT_EQ(status.payload.at("phase"), "not_configured");
  UpdateAnswer health = call("confirm_helmwise_update_health");
  ASSERT_TRUE(health.ok) << health.payload.dump();
  EXPECT_EQ(health.payload, status.payload) << "no receipt: the status as it is";

  // The updater's own contracts reach the page as they are, code included.
  struct Case {
    const char* command;
    const char* code;
    const char* stage;
  } cases[] = {
      {"check_for_helmwise_update", "UPDATE_NOT_CONFIGURED", "update_check"},
      {"download_helmwise_update", "UPDATE_NOT_AVAILABLE", "update_download"},
      {"install_helmwise_update", "UPDATE_NOT_AVAILABLE", "update_install"},
  };
  for (const auto& c : cases) {
    UpdateAnswer refused = call(c.command);
    EXPECT_FALSE(refused.ok) << c.command;
    ASSERT_TRUE(refused.payload.is_object()) << refused.payload.dump();
    EXPECT_EQ(refused.payload.at("code"), c.code);
    EXPECT_EQ(refused.payload.at("stage"), c.stage);
  }
  EXPECT_TRUE(gate.acquire("after").ok()) << "the installation freed the gate";
}

TEST_F(UpdateCommands, TheInstallationIsGated) {
  states.manage(build_updater_state({}, home.root() / "roaming"));
  // Taken under another operation's name, which the detail of the refusal must then repeat.
  auto setup = gate.acquire("configure_codex");
  ASSERT_TRUE(setup.ok());
  UpdateAnswer refused = call("install_helmwise_update");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload.at("code"), "UPDATE_BUSY");
  EXPECT_EQ(refused.payload.at("stage"), "update_install");
  EXPECT_EQ(refused.payload.at("technical").at("detail"),
            kOperationBusy + std::string("configure_codex"));
}

// No state is managed here. call() still expects dispatch to accept the name, so the failure has
// to arrive through the resolver and not as an unknown command.
TEST_F(UpdateCommands, WithoutTheStateEveryCommandSaysSo) {
  for (const char* command :
       {"get_helmwise_update_status", "check_for_helmwise_update", "download_helmwise_update",
        "install_helmwise_update", "confirm_helmwise_update_health"}) {
    UpdateAnswer refused = call(command);
    EXPECT_FALSE(refused.ok) << command;
    EXPECT_EQ(refused.payload.at("code"), "UPDATE_STATE_UNAVAILABLE") << command;
  }
}

}  // namespace
}  // namespace helmwise
