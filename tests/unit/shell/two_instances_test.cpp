// Two instances of one user (a window on each of two displays) share the
// state folder and Codex's files. Harness processes stand in for them: the
// same dispatcher and command table, each a process of its own.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/app_paths.h"
#include "common/strict_json.h"
#include "contracts/results.h"
#include "os/process.h"
#include "setup/codex_config.h"
#include "support/fake_gateway.h"
#include "support/harness_process.h"
#include "support/setup_fixture.h"
#include "support/temp_home.h"
#include "transactions/records.h"
#include "unit/shell/codex_helper_call.h"

namespace helmwise {
namespace {
using namespace std::chrono_literals;

// One instance's calls, one after another as its page makes them; every
// answer is kept.
class Instance {
 public:
  Instance() : harness_(HELMWISE_HARNESS) {}
  json::Value call(const std::string& cmd, const json::Value& args = json::Value::object()) {
    const int id = ++next_id_;
    harness_.send(id, cmd, args);
    json::Value answer = harness_.wait_for(test::HarnessProcess::answer_to(id));
    answers_.push_back({cmd, answer});
    return answer;
  }
  const std::vector<std::pair<std::string, json::Value>>& answers() const { return answers_; }

 private:
  test::HarnessProcess harness_;
  int next_id_ = 0;
  std::vector<std::pair<std::string, json::Value>> answers_;
};

// Whether a call's answer is a clean success of its kind.
bool succeeded(const std::string& cmd, const json::Value& answer) {
  if (answer.is_null() || answer["ok"] != true) return false;
  if (cmd == "start_setup") return answer["value"]["success"] == true;
  if (cmd == "get_system_status") return answer["value"]["config"]["state"] != "rollback_failed";
  return true;
}

// What went wrong, in short: the failure's own text where there is one.
std::string failure_of(const json::Value& answer) {
  if (answer.is_null()) return "(no answer)";
  for (const json::Value* error : {&answer["error"], &answer["value"]["error"]}) {
    if (error->is_object() && (*error)["technical"].is_object()) {
      return to_compact_json((*error)["technical"]["detail"]);
    }
  }
  return to_compact_json(answer).substr(0, 400);
}

// The key Codex's token helper prints now.
std::string helper_key(const AppPaths& paths) {
  const test::HelperAnswer run = test::ask_codex_helper(paths.codexConfigPath);
  return run.code == 0 ? run.out : "(helper failed: " + run.err + ")";
}

// The user's own settings in Codex's file, before any instance changes them.
AppPaths with_own_settings() {
  const AppPaths paths = *resolve_app_paths();
  test::write_text(paths.codexConfigPath, "model = \"mine\"\n");
  return paths;
}

// Codex's settings name one gateway and the helper prints that gateway's key.
void expect_one_gateway_and_its_key(const AppPaths& paths, const test::FakeGateway& a,
                                    const test::FakeGateway& b) {
  const std::string config = test::read_text(paths.codexConfigPath);
  const bool names_a = config.find(a.origin()) != std::string::npos;
  const bool names_b = config.find(b.origin()) != std::string::npos;
  ASSERT_NE(names_a, names_b) << config;
  EXPECT_EQ(helper_key(paths), names_a ? "sk-key-a\n" : "sk-key-b\n") << config;
  EXPECT_FALSE(std::filesystem::exists(paths.stateDir / kActiveTransactionFile));
}

TEST(TwoInstances, SetupsRestoresAndStatusReadsOfBothTakeTurns) {
  test::SetupScene scene("sk-key-a");
  const test::FakeGateway& a = scene.gateway;
  test::FakeGateway b;
  test::serve_setup(b, "sk-key-b");
  const AppPaths paths = with_own_settings();

  Instance first, second, reader;
  // Every snapshot from here on holds settings of Helmwise's.
  ASSERT_TRUE(
      succeeded("start_setup", first.call("start_setup", test::setup_call_args(a, "sk-key-a"))));

  std::atomic<int> writers{2};
  std::thread one([&] {
    for (int i = 0; i < 6; ++i) first.call("start_setup", test::setup_call_args(a, "sk-key-a"));
    --writers;
  });
  std::thread two([&] {
    for (int i = 0; i < 3; ++i) {
      second.call("start_setup", test::setup_call_args(b, "sk-key-b"));
      second.call("restore_codex_config");
      second.call("get_system_status");
    }
    --writers;
  });
  // Status reads (with their recovery) beside both, as a third window's
  // start view would make them.
  std::thread three([&] {
    for (int i = 0; i < 200 && writers.load() > 0; ++i) reader.call("get_system_status");
  });
  one.join();
  two.join();
  three.join();

  for (const Instance* instance : {&first, &second, &reader}) {
    for (const auto& [cmd, answer] : instance->answers()) {
      EXPECT_TRUE(succeeded(cmd, answer)) << cmd << ": " << failure_of(answer);
    }
  }
  EXPECT_GT(reader.answers().size(), 1u);
  expect_one_gateway_and_its_key(paths, a, b);

  // Each instance's next change lands whole, and the status of either sees it.
  ASSERT_TRUE(
      succeeded("start_setup", second.call("start_setup", test::setup_call_args(b, "sk-key-b"))));
  expect_one_gateway_and_its_key(paths, a, b);
  EXPECT_EQ(helper_key(paths), "sk-key-b\n");
  ASSERT_TRUE(succeeded("restore_codex_config", first.call("restore_codex_config")));
  expect_one_gateway_and_its_key(paths, a, b);
  const json::Value status = reader.call("get_system_status");
  ASSERT_TRUE(succeeded("get_system_status", status)) << to_compact_json(status);
  EXPECT_NE(status["value"]["config"]["state"], "rollback_failed");
}

// A desktop session sees a private XDG_RUNTIME_DIR; a shell after su, cron
// or a remote session may see none. Both are the user's processes over one
// data folder, so they take one lock and their changes still take turns.
TEST(TwoInstances, OneLockWhetherOrNotTheRuntimeFolderIsSet) {
  test::SetupScene scene("sk-key-a");
  const test::FakeGateway& a = scene.gateway;
  test::FakeGateway b;
  test::serve_setup(b, "sk-key-b");
  const AppPaths paths = with_own_settings();

  Instance desktop;  // started with the private runtime folder
  scene.home.set_env("XDG_RUNTIME_DIR", std::nullopt);
  Instance shell;  // started without one
  ASSERT_TRUE(
      succeeded("start_setup", desktop.call("start_setup", test::setup_call_args(a, "sk-key-a"))));

  std::thread one([&] {
    for (int i = 0; i < 6; ++i) {
      desktop.call("start_setup", test::setup_call_args(a, "sk-key-a"));
      desktop.call("get_system_status");
    }
  });
  std::thread two([&] {
    for (int i = 0; i < 6; ++i) {
      shell.call("start_setup", test::setup_call_args(b, "sk-key-b"));
      shell.call("get_system_status");
    }
  });
  one.join();
  two.join();

  for (const Instance* instance : {&desktop, &shell}) {
    for (const auto& [cmd, answer] : instance->answers()) {
      EXPECT_TRUE(succeeded(cmd, answer)) << cmd << ": " << failure_of(answer);
    }
  }
  expect_one_gateway_and_its_key(paths, a, b);
}

// What stands where the lock goes and is no lock: the change is refused,
// naming it, from either environment, and nothing is changed; a status
// read still answers (without its recovery).
TEST(TwoInstances, ALockThatIsNoLockRefusesTheChange) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    void (*plant)(const fs::path&);
  } cases[] = {
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::SetupScene scene("sk-key-a");
    const test::FakeGateway& a = scene.gateway;
    const AppPaths paths = with_own_settings();
    const fs::path folder = *resolve_lock_folder();
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path lock = folder / "operations.lock";
    c.plant(lock);
    if (HasFatalFailure()) return;
    const std::string refusal =
        std::string(kUserLockUnusableHead) + lock.string() + std::string(kUserLockUnusableTail);

    Instance desktop;
    scene.home.set_env("XDG_RUNTIME_DIR", std::nullopt);
    Instance shell;
    for (Instance* instance : {&desktop, &shell}) {
      const json::Value answer =
          instance->call("start_setup", test::setup_call_args(a, "sk-key-a"));
      ASSERT_EQ(answer["ok"], false) << to_compact_json(answer);
      EXPECT_EQ(answer["error"]["code"], "INTERNAL_TASK_FAILED");
      EXPECT_EQ(answer["error"]["message"], refusal);
      const json::Value status = instance->call("get_system_status");
      EXPECT_EQ(status["ok"], true) << to_compact_json(status);
    }
    EXPECT_EQ(test::read_text(paths.codexConfigPath), "model = \"mine\"\n");
    EXPECT_FALSE(fs::exists(paths.stateDir / kInstallStateFile));
    EXPECT_FALSE(fs::exists(paths.stateDir / kSnapshotsFolder));
    EXPECT_EQ(a.request_count(), 0u);
    EXPECT_EQ(fs::symlink_status(lock).type(),
              c.plant == cases[0].plant ? fs::file_type::fifo : fs::file_type::directory);
  }
}

}  // namespace
}  // namespace helmwise
