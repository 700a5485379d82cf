#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "common/strict_json.h"
#include "contracts/results.h"
#include "ipc/failure_texts.h"
#include "os/process.h"
#include "setup/codex_config.h"
#include "setup/failure_texts.h"
#include "setup/gateway_client.h"
#include "setup/gateway_secret.h"
#include "setup/user_lock.h"
#include "support/fake_gateway.h"
#include "support/harness_process.h"
#include "support/setup_fixture.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using namespace std::chrono_literals;

// A harness driven a line at a time, so a test can act between the events
// of a running call.
class SetupHarness : public test::HarnessProcess {
 public:
  SetupHarness() : HarnessProcess(HELMWISE_HARNESS) {}
  std::vector<json::Value> answer_of(int id) { return read_until(answer_to(id)); }
};

json::Value setup_args(const std::string& gateway, const std::string& key) {
  json::Value options = json::Value::object();
  options["gateway"] = gateway;
  options["key"] = key;
  json::Value args = json::Value::object();
  args["options"] = options;
  return args;
}

std::vector<std::string> event_names(const std::vector<json::Value>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.contains("event")) out.push_back(l["event"].get<std::string>());
  }
  return out;
}

// Runs a program and answers its standard output.
std::string output_of(const std::string& program, std::vector<std::string> args) {
  auto run = os::run_captured({program, std::move(args)}, 60s, 1 << 20);
  EXPECT_TRUE(run.status && run.status->success()) << run.err;
  return run.out;
}

TEST(StartSetup, OverLongKeyIsRefusedBeforeTheRunAndFreesTheGate) {
  test::TempHome home;
  test::FakeGateway gw;
  SetupHarness harness;
  harness.send(1, "start_setup", setup_args(gw.origin(), " " + std::string(16385, 'k') + " "));
  auto lines = harness.answer_of(1);
  EXPECT_TRUE(event_names(lines).empty());
  const json::Value& answer = lines.back();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"]["stage"], "preflight");
  EXPECT_EQ(answer["error"]["technical"]["detail"], kAccessKeyTooLong);

  // The gate is free again: the next run gets past it (and fails in the
  // address check, with the same label).
  harness.send(2, "start_setup", setup_args("ftp://host", "k"));
  auto next = harness.answer_of(2);
  EXPECT_TRUE(event_names(next).empty());
  EXPECT_EQ(next.back()["error"]["stage"], "preflight");
  EXPECT_EQ(next.back()["error"]["code"], "ROUTER_URL_INVALID");
  EXPECT_EQ(gw.request_count(), 0u);
}

// A key that cannot become a header is refused in the check before the run:
// nothing reaches the gateway, no stage starts and the gate is free again.
TEST(StartSetup, KeyWithAControlCharacterIsRefusedBeforeAnyRequest) {
  test::SetupScene scene;
  SetupHarness harness;
  const std::string keys[] = {"sk-abc\r\nX-Injected: yes",
                              "sk-abc\rdef",
                              "sk-abc\ndef",
                              std::string("sk-abc\0def", 10),
                              "sk-abc\x7f"
                              "def",
                              "sk-a\tb",
                              "sk-a\x1f"
                              "b",
                              "sk-live\r\n"
                              "Authorization: Bearer sk-other"};
  int id = 0;
  for (const std::string& key : keys) {
    harness.send(++id, "start_setup", setup_args(scene.gateway.origin(), key));
    auto lines = harness.answer_of(id);
    EXPECT_TRUE(event_names(lines).empty()) << id;
    const json::Value& answer = lines.back();
    EXPECT_EQ(answer["ok"], false) << id;
    EXPECT_EQ(answer["error"]["stage"], "preflight") << id;
    EXPECT_EQ(answer["error"]["technical"]["detail"], kKeyHasControlCharacter) << id;
    EXPECT_EQ(to_compact_json(answer).find("sk-abc"), std::string::npos) << id;
  }
  EXPECT_EQ(scene.gateway.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(resolve_app_paths()->codexConfigPath));

  // The gate is free: a sound key runs the setup to its end.
  harness.send(++id, "start_setup", setup_args(scene.gateway.origin(), "sk-abc"));
  auto lines = harness.answer_of(id);
  ASSERT_EQ(lines.back()["ok"], true);
  EXPECT_EQ(lines.back()["value"]["success"], true) << to_compact_json(lines.back());
  EXPECT_GT(scene.gateway.request_count(), 0u);
}

TEST(StartSetup, RefusedKeyResolvesWithTheFailedRunAfterItsFinishedEvent) {
  test::SetupScene scene("sk-right-key");

  SetupHarness harness;
  harness.send(1, "start_setup", setup_args(scene.gateway.origin(), "sk-wrong-key"));
  auto lines = harness.answer_of(1);
  auto names = event_names(lines);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "installer-finished");

  const json::Value& answer = lines.back();
  ASSERT_EQ(answer["ok"], true);
  const json::Value& result = answer["value"];
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["code"], 1);
  EXPECT_EQ(result["error"]["stage"], "validate_router_models");
  EXPECT_EQ(result["stages"].size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2]["payload"], result);
  EXPECT_EQ(to_compact_json(json::Value(lines)).find("sk-wrong-key"), std::string::npos);
}

// Through the harness the token helper written into Codex's settings is the
// harness itself, which answers it with the saved key. A second run while
// the first holds the gate is refused as busy.
TEST(StartSetup, SuccessfulRunThroughTheHarnessAndABusySecondCall) {
  test::SetupScene scene("sk-right-key");
  const std::string release = (scene.home.root() / "release-models").string();
  scene.gateway.on_models([release](const test::RecordedRequest&) {
    for (int i = 0; i < 3000 && access(release.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return test::json(200, test::models_list({"m-1"}));
  });

  SetupHarness harness;
  harness.send(1, "start_setup", setup_args(scene.gateway.origin(), "sk-right-key"));
  harness.read_until([](const json::Value& l) {
    return l.contains("event") && l["event"] == "installer-log" &&
           l["payload"] == "[3/6] 读取可用模型\n";
  });
  harness.send(2, "start_setup", setup_args(scene.gateway.origin(), "sk-right-key"));
  auto busy = harness.answer_of(2);
  ASSERT_FALSE(busy.empty()) << "no answer to the second call";
  EXPECT_EQ(busy.back()["error"]["stage"], "setup");
  EXPECT_EQ(busy.back()["error"]["technical"]["detail"],
            kOperationBusy + std::string("configure_codex"));
  test::write_text(release, "");

  auto lines = harness.answer_of(1);
  ASSERT_FALSE(lines.empty()) << "no answer to the first call";
  ASSERT_EQ(lines.back()["ok"], true);
  EXPECT_EQ(lines.back()["value"]["success"], true) << to_compact_json(lines.back());

  auto paths = *resolve_app_paths();
  EXPECT_NE(test::read_text(paths.codexConfigPath).find(HELMWISE_HARNESS), std::string::npos);
  EXPECT_EQ(output_of(HELMWISE_HARNESS,
                      {kTokenHelperSwitch, (paths.stateDir / kInstallStateFile).string(),
                       std::string(kTokenHelperGatewayPrefix) + scene.gateway.base_url()}),
            "sk-right-key\n");
}

// Every entry below a folder, with its bytes ("" for folders).
std::map<std::string, std::string> snapshot_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out[e.path().string()] = e.is_regular_file() ? test::read_text(e.path()) : "";
  }
  return out;
}

// Records keep paths as text: with a state folder or Codex folder whose path
// is not UTF-8 the run stops in its first stage before anything is written,
// so nothing is left for a rollback that could not find its files, and once
// the folder is sound again a restore works as before.
TEST(StartSetup, FolderThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* variable;
    const char* refused;  // the folder the text names, below the odd folder
  } cases[] = {{"LOCALAPPDATA", "Helmwise/runtime"}, {"HOME", ".codex"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    test::SetupScene scene("sk-right-key");
    const auto sound = *resolve_app_paths();
    const std::string mine = "model = \"mine\"\n";
    test::write_text(sound.codexConfigPath, mine);
    {
      SetupHarness harness;
      harness.send(1, "start_setup", setup_args(scene.gateway.origin(), "sk-right-key"));
      auto lines = harness.answer_of(1);
      ASSERT_EQ(lines.back()["value"]["success"], true) << to_compact_json(lines.back());
    }
    const std::string configured = test::read_text(sound.codexConfigPath);

    const std::filesystem::path odd = scene.home.root() / "odd \xff folder";
    test::write_text(odd / ".codex" / "config.toml", "model = \"other\"\n");
    scene.home.set_env(c.variable, odd.string());
    // Codex's own folder variable follows the home in this case.
    if (std::string(c.variable) == "HOME")
      scene.home.set_env("CODEX_HOME", (odd / ".codex").string());
    const auto odd_before = snapshot_of(odd);
    const auto sound_before = snapshot_of(scene.home.root() / "local");
    const std::string text = std::string(kPathNotUtf8Error) + path_to_text(odd / c.refused);
    {
      SetupHarness harness;
      harness.send(1, "start_setup", setup_args(scene.gateway.origin(), "sk-right-key"));
      auto lines = harness.answer_of(1);
      const json::Value& answer = lines.back();
      ASSERT_EQ(answer["ok"], true) << to_compact_json(answer);
      EXPECT_EQ(answer["value"]["success"], false);
      EXPECT_EQ(answer["value"]["error"]["stage"], "preflight") << to_compact_json(answer);
      EXPECT_EQ(answer["value"]["error"]["technical"]["detail"], text) << to_compact_json(answer);
      EXPECT_EQ(answer["value"]["stages"].size(), 1u);
      // Restore and disconnect refuse the same way and write nothing either.
      for (const char* command : {"restore_codex_config", "disconnect_router"}) {
        harness.send(2, command, json::Value::object());
        auto refused = harness.answer_of(2);
        EXPECT_EQ(refused.back()["ok"], false) << command;
        EXPECT_EQ(refused.back()["error"]["technical"]["detail"], text) << command;
      }
    }
    // The user's lock, beside the data folder, is taken before any run
    // looks at its paths; it holds no record.
    auto odd_after = snapshot_of(odd);
    odd_after.erase((odd / kRunFolderBesideData).string());
    odd_after.erase((odd / kRunFolderBesideData / kUserLockFile).string());
    EXPECT_EQ(odd_after, odd_before);
    EXPECT_EQ(snapshot_of(scene.home.root() / "local"), sound_before);
    EXPECT_EQ(test::read_text(sound.codexConfigPath), configured);

    scene.home.set_env(
        c.variable,
        (scene.home.root() / (std::string(c.variable) == "HOME" ? "home" : "local")).string());
    scene.home.set_env("CODEX_HOME", scene.home.codex_home().string());
    SetupHarness harness;
    harness.send(1, "restore_codex_config", json::Value::object());
    auto restored = harness.answer_of(1);
    EXPECT_EQ(restored.back()["ok"], true) << to_compact_json(restored.back());
    EXPECT_EQ(test::read_text(sound.codexConfigPath), mine);
  }
}

// Codex's settings that are no file to read, or a document nested beyond
// what the reader takes, are refused as the settings they are (not as a task
// that failed), through the commands, and stay as they are.
TEST(StartSetup, SettingsThatCannotBeReadAreRefusedAsSettings) {
  test::SetupScene scene("sk-right-key");
  const auto paths = *resolve_app_paths();
  const std::filesystem::path& config = paths.codexConfigPath;
  const std::string move_away = "请移走 " + path_to_text(config) + " 后重试";

  std::string nested;
  std::string key = "a";
  for (int i = 1; i < 128; ++i) key += ".a";
  for (int i = 0; i < 128; ++i) nested += key + " = { ";
  nested += "x = 1";
  for (int i = 0; i < 128; ++i) nested += " }";
  nested += "\n";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;
  };
  const Case cases[] = {
      {"a folder", [&] { std::filesystem::create_directories(config); }, move_away},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }, move_away},
      {"128 inline tables with 128-part keys", [&] { test::write_text(config, nested); },
       "配置文件格式异常，请先导出诊断或恢复备份。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config.parent_path());
    std::filesystem::create_directories(config.parent_path());
    c.make();
    const auto before = snapshot_of(config.parent_path());
    SetupHarness harness;
    harness.send(1, "start_setup", setup_args(scene.gateway.origin(), "sk-right-key"));
    const json::Value answer = harness.answer_of(1).back();
    ASSERT_EQ(answer["ok"], true) << to_compact_json(answer);
    EXPECT_EQ(answer["value"]["success"], false);
    const json::Value& error = answer["value"]["error"];
    EXPECT_EQ(error["code"], "CONFIG_PARSE_FAILED") << to_compact_json(answer);
    EXPECT_EQ(error["message"], c.message) << to_compact_json(answer);
    EXPECT_EQ(error["suggestedAction"], "restore_config");
    if (c.message == move_away) {
      harness.send(2, "disconnect_router", json::Value::object());
      const json::Value refused = harness.answer_of(2).back();
      EXPECT_EQ(refused["ok"], false);
      EXPECT_EQ(refused["error"]["code"], "CONFIG_PARSE_FAILED") << to_compact_json(refused);
      EXPECT_EQ(refused["error"]["message"], move_away) << to_compact_json(refused);
    }
    EXPECT_EQ(snapshot_of(config.parent_path()), before);
  }
}

// Codex reads config.toml from CODEX_HOME when that is set: the setup writes
// the settings there and the status judges them there. Empty counts as unset.
TEST(StartSetup, CodexSettingsFollowCodexHome) {
  for (bool elsewhere : {true, false}) {
    SCOPED_TRACE(elsewhere ? "CODEX_HOME set" : "CODEX_HOME empty");
    test::SetupScene scene;
    const std::filesystem::path codex_home =
        elsewhere ? scene.home.root() / "codex home" : scene.home.home() / ".codex";
    const std::filesystem::path other =
        elsewhere ? scene.home.home() / ".codex" : scene.home.root() / "codex home";
    scene.home.set_env("CODEX_HOME", elsewhere ? codex_home.string() : "");

    SetupHarness harness;
    harness.send(1, "start_setup", setup_args(scene.gateway.origin(), "sk-abc"));
    auto lines = harness.answer_of(1);
    ASSERT_EQ(lines.back()["value"]["success"], true) << to_compact_json(lines.back());
    EXPECT_NE(test::read_text(codex_home / "config.toml").find("helmwise_router"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(other / "config.toml"));

    harness.send(2, "get_system_status", json::Value::object());
    const json::Value status = harness.answer_of(2).back()["value"];
    EXPECT_EQ(status["configPath"], (codex_home / "config.toml").string());
    EXPECT_EQ(status["configPresent"], true);
    EXPECT_EQ(status["ready"], true) << to_compact_json(status);
  }
}

}  // namespace
}  // namespace helmwise
