// "恢复原设置" at the end of the roads a user takes through the commands
// (setups, disconnects, restores, edits by hand in between), each over a
// config.toml with the user's own model, provider, effort and catalog: the
// file comes back as the user should have it.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/app_paths.h"
#include "common/strict_json.h"
#include "support/fake_gateway.h"
#include "support/harness_process.h"
#include "support/setup_fixture.h"
#include "support/standins.h"
#include "support/temp_home.h"
#include "unit/shell/codex_helper_call.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoadKey = "sk-road-key-0123456789";

// A user of a gateway of their own, with a catalog of their own.
const std::string kGatewayUserFile =
    "model = \"gpt-5.4\"\n"
    "model_provider = \"duckcoding\"\n"
    "model_reasoning_effort = \"high\"\n"
    "model_catalog_json = \"/root/.codex/duck_catalog.json\"  # mine\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "[model_providers.duckcoding]\n"
    "name = \"DuckCoding\"\n"
    "base_url = \"https://jp.duckcoding.com/v1\"\n"
    "wire_api = \"responses\"\n";

// A local-model user: the catalog names their own server's models.
const std::string kLocalModelFile =
    "model_provider = \"lucebox\"\n"
    "model = \"dflash\"\n"
    "model_catalog_json = \"/root/.codex/model_catalog.json\"\n"
    "\n"
    "[model_providers.lucebox]\n"
    "name = \"Lucebox\"\n"
    "base_url = \"http://127.0.0.1:8000/v1\"\n"
    "wire_api = \"responses\"\n";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class Road {
 public:
  Road() : standins_(home_) {
    standins_.set_scenario(test::trusted_codex_scenario(home_));
    gateway_.expect_key(kRoadKey);
    test::serve_models_and_responses(gateway_, {"gw-model"});
    config_ = resolve_app_paths()->codexConfigPath;
  }

  const fs::path& config() const { return config_; }
  std::string text() const { return test::read_text(config_); }
  void write(const std::string& text) const { test::write_text(config_, text); }

  json::Value call(const std::string& cmd, const json::Value& args = json::Value::object()) {
    harness_.send(++id_, cmd, args);
    auto lines = harness_.read_until(test::HarnessProcess::answer_to(id_));
    return lines.empty() ? json::Value() : lines.back();
  }
  // A command that must succeed: its value.
  json::Value must(const std::string& cmd, const json::Value& args = json::Value::object()) {
    json::Value answer = call(cmd, args);
    EXPECT_EQ(answer["ok"], true) << cmd << ": " << to_compact_json(answer);
    return answer["value"];
  }
  void setup() {
    json::Value run = must("start_setup", test::setup_call_args(gateway_, kRoadKey));
    EXPECT_EQ(run["success"], true) << to_compact_json(run);
  }
  json::Value give_back() { return must("run_lifecycle_action", test::lifecycle_restore_args()); }

 private:
  test::TempHome home_;
  test::Standins standins_;
  test::FakeGateway gateway_;
  fs::path config_;
  test::HarnessProcess harness_{HELMWISE_HARNESS};
  int id_ = 0;
};

enum class Step { Setup, Disconnect, RestoreLast, AddModelX, EffortXhighByHand };

void take(Road& road, Step step) {
  switch (step) {
    case Step::Setup:
      road.setup();
      break;
    case Step::Disconnect:
      EXPECT_EQ(road.must("disconnect_router")["changed"], true);
      break;
    case Step::RestoreLast:
      road.must("restore_codex_config");
      break;
    case Step::AddModelX:
      road.write("model = \"X\"\n" + road.text());
      break;
    case Step::EffortXhighByHand:
      road.write(replaced(road.text(), "model_reasoning_effort = \"medium\"",
                          "model_reasoning_effort = \"xhigh\""));
      break;
  }
}

TEST(LifecycleRoads, TheUsersOwnSettingsComeBackWhateverCameBetween) {
  struct Case {
    const char* name;
    const std::string* file;
    std::vector<Step> steps;
    std::string expected;
  };
  using S = Step;
  const Case cases[] = {
      {"setup", &kGatewayUserFile, {S::Setup}, kGatewayUserFile},
      {"setup, disconnect", &kGatewayUserFile, {S::Setup, S::Disconnect}, kGatewayUserFile},
      {"setup, disconnect, setup",
       &kGatewayUserFile,
       {S::Setup, S::Disconnect, S::Setup},
       kGatewayUserFile},
      {"setup, disconnect, restore the last settings",
       &kGatewayUserFile,
       {S::Setup, S::Disconnect, S::RestoreLast},
       kGatewayUserFile},
      {"a model set by hand while disconnected, then setup",
       &kGatewayUserFile,
       {S::Setup, S::Disconnect, S::AddModelX, S::Setup},
       replaced(kGatewayUserFile, "model = \"gpt-5.4\"", "model = \"X\"")},
      {"the effort set by hand while connected, then disconnect",
       &kGatewayUserFile,
       {S::Setup, S::EffortXhighByHand, S::Disconnect},
       replaced(kGatewayUserFile, "model_reasoning_effort = \"high\"",
                "model_reasoning_effort = \"xhigh\"")},
      {"a local model's catalog: setup", &kLocalModelFile, {S::Setup}, kLocalModelFile},
      {"a local model's catalog: setup, disconnect, setup",
       &kLocalModelFile,
       {S::Setup, S::Disconnect, S::Setup},
       kLocalModelFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    road.write(*c.file);
    for (Step step : c.steps) take(road, step);
    const bool connected = c.steps.back() == S::Setup || c.steps.back() == S::RestoreLast;

    json::Value offered = road.must("get_lifecycle_status");
    EXPECT_EQ(offered["managedConfigPresent"], connected);
    EXPECT_EQ(offered["preHelmwiseConfigRestorable"], true);
    EXPECT_EQ(offered["dataRemovalBlocked"], connected);

    json::Value done = road.give_back();
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["summary"], connected ? "已移除Helmwise管理的 Codex 设置，其他设置保持不变"
                                         : "已恢复你使用Helmwise之前的模型设置，其他设置保持不变");
    EXPECT_EQ(road.text(), c.expected);

    // Given back, nothing more is offered, and asking again changes nothing.
    json::Value after = road.must("get_lifecycle_status");
    EXPECT_EQ(after["managedConfigPresent"], false);
    EXPECT_EQ(after["preHelmwiseConfigRestorable"], false);
    EXPECT_EQ(road.give_back()["status"], "not_needed");
    EXPECT_EQ(road.text(), c.expected);
  }
}

// The disconnect leaves no [model_providers] header the user never had,
// and keeps the one the user wrote.
TEST(LifecycleRoads, TheDisconnectDropsOnlyAHeaderTheSetupAdded) {
  const std::string without_table =
      "model = \"gpt-5.4\"\nmodel_reasoning_effort = \"low\"\n\n[tui]\nnotifications = true\n";
  const std::string with_empty_table = without_table + "\n[model_providers]\n";
  struct Case {
    const char* name;
    std::string file;
    std::string disconnected;
  } cases[] = {
      {"the setup added it", without_table,
       "model_reasoning_effort = \"low\"\n\n[tui]\nnotifications = true\n"},
      {"the user had it", with_empty_table,
       "model_reasoning_effort = \"low\"\n\n[tui]\nnotifications = true\n\n[model_providers]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    road.write(c.file);
    road.setup();
    EXPECT_EQ(road.must("disconnect_router")["changed"], true);
    EXPECT_EQ(road.text(), c.disconnected);
    road.give_back();
    EXPECT_EQ(road.text(), c.file);
  }
}

}  // namespace
}  // namespace helmwise
