/*
 * Builds the model catalog from an install state and checks the JSON written to models.json. The
 * golden test compares the whole file with text put together from a template, one entry for each
 * model. The others look at single points: empty and non-ASCII values, the choice of input
 * modalities, and a write that fails at its last step. All start from the same small state and
 * change only what they are about.
 */
#include "setup/model_catalog.h"
#include "setup/failure_texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "os/fs.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;

// The chosen model is second in the list, and only the first has reported modalities. The golden
// test relies on both, so that one file shows either kind of priority and either source of
// modalities.
InstallState catalog_state() {
  InstallState s;
  s.version = "0.9.16";
  s.providerId = "helmwise_router";
  s.providerDisplayName = "Helmwise Router";
  s.model = "b-model";
  s.gatewayBaseUrl = "http://127.0.0.1:11434/v1";
  s.tokenMode = "none";
  s.wireApi = "responses";
  s.availableModels = {"a-model", "b-model"};
  s.modelInputModalities = {{"a-model", {"image", "video", "text"}}};
  s.installedAt = "1";
  return s;
}

// One entry as it stands inside the array: the first line has no indentation because the caller
// supplies it. Keys are in sorted order, as nlohmann::json keeps them by default. The modalities
// can be fixed text because both golden models end up with the same pair, a-model by filtering its
// report and b-model by default.
constexpr const char* kEntry = R"({
      "base_instructions": "You are Codex, a coding agent. Follow the user's instructions and use the available tools carefully.",
      "default_reasoning_level": "medium",
      "default_reasoning_summary": "none",
      "default_verbosity": "low",
      "description": "%ID% via http://127.0.0.1:11434/v1",
      "display_name": "%ID% · Helmwise Router",
      "experimental_supported_tools": [],
      "input_modalities": [
        "text",
        "image"
      ],
      "priority": %PRIORITY%,
      "shell_type": "shell_command",
      "slug": "%ID%",
      "support_verbosity": false,
      "supported_in_api": true,
      "supported_reasoning_levels": [
        {
          "description": "Minimal reasoning",
          "effort": "minimal"
        },
        {
          "description": "Light reasoning",
          "effort": "low"
        },
        {
          "description": "Balanced reasoning",
          "effort": "medium"
        },
        {
          "description": "More reasoning",
          "effort": "high"
        },
        {
          "description": "Extra reasoning",
          "effort": "xhigh"
        }
      ],
      "supports_parallel_tool_calls": true,
      "supports_reasoning_summaries": false,
      "truncation_policy": {
        "limit": 10000,
        "mode": "tokens"
      },
      "visibility": "list"
    })";

std::string entry(const std::string& id, int priority) {
  std::string s = kEntry;
  for (auto [from, to] : {std::pair<std::string, std::string>{"%ID%", id},
                          {"%PRIORITY%", std::to_string(priority)}}) {
    // Replaces until no mark is left, since %ID% occurs three times. The loop ends only because
    // the replacement does not contain the mark itself, so an id holding "%ID%" would never
    // finish.
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  }
  return s;
}

TEST(WriteModelCatalog, GoldenFile) {
  test::TempHome home;
  const fs::path dir = home.local_app_data() / "Helmwise" / "runtime";
  auto path = write_model_catalog(dir, catalog_state());
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, dir / "models.json");
  // The first model is not the chosen one; "video" is not a modality Codex
  // takes; the second model reported none and gets the default pair.
  const std::string expected = "{\n  \"models\": [\n    " + entry("a-model", 10) + ",\n    " +
                               entry("b-model", 0) + "\n  ]\n}\n";
  // The chosen b-model gets priority 0 although it comes second, and a-model gets 10. The entries
  // keep the order of availableModels and are not sorted by priority.
  EXPECT_EQ(test::read_text(*path), expected);
}

TEST(WriteModelCatalog, EmptyListAndUtf8Text) {
  test::TempHome home;
  const fs::path dir = home.local_app_data() / "Helmwise" / "runtime";
  InstallState state = catalog_state();
  state.availableModels.clear();
  auto path = write_model_catalog(dir, state);
  ASSERT_TRUE(path.ok()) << path.error();
  // No models still makes a complete file with an empty array, not a failure or a missing file.
  EXPECT_EQ(test::read_text(*path), "{\n  \"models\": []\n}\n");

  state.availableModels = {"模型"};
  state.gatewayBaseUrl = "http://网关.example/v1";
  state.providerDisplayName = "路由";
  ASSERT_TRUE(write_model_catalog(dir, state).ok());
  const std::string text = test::read_text(dir / "models.json");
  EXPECT_NE(text.find("\"description\": \"模型 via http://网关.example/v1\""), std::string::npos);
  EXPECT_NE(text.find("\"display_name\": \"模型 · 路由\""), std::string::npos);
}

TEST(BuildModelCatalogEntry, InputModalities) {
  struct Case {
    std::vector<std::string> reported;
    // "text" comes first even when it was not reported, so audio and image give text, audio,
    // image. The others follow in the order reported, without repeats and without "video".
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"image", "video", "text"}, {"text", "image"}},
      {{"audio", "image"}, {"text", "audio", "image"}},
      {{}, {"text"}},
      {{"image", "image", "Image", "text"}, {"text", "image"}},
  };
  for (const Case& c : cases) {
    InstallState state = catalog_state();
    // An empty report is not the same as no report: a model listed with no modalities gets "text"
    // alone, while one missing from the map gets text and image, as checked after the loop.
    state.modelInputModalities = {{"m", c.reported}};
    // The model "m" is not in availableModels; an entry is built from the id it is given, without
    // looking it up there.
    EXPECT_EQ(build_model_catalog_entry(state, "m")["input_modalities"],
              nlohmann::json(c.expected));
  }
  // No entry for the model (also an empty map): text and image.
  InstallState state = catalog_state();
  EXPECT_EQ(build_model_catalog_entry(state, "other")["input_modalities"],
            nlohmann::json({"text", "image"}));
  state.modelInputModalities.clear();
  EXPECT_EQ(build_model_catalog_entry(state, "a-model")["input_modalities"],
            nlohmann::json({"text", "image"}));
}

TEST(WriteModelCatalog, FailedWriteKeepsThePreviousFile) {
  test::TempHome home;
  const fs::path dir = home.local_app_data() / "Helmwise" / "runtime";
  test::write_text(dir / "models.json", "previous");
  auto path = [&] {
    // Failing the rename onto models.json means that the new content went to another name first,
    // so the old file is still whole. The hook ends with the lambda and does not touch the checks
    // below.
    test::ScopedFaultHook fault({"rename", "models.json", EIO});
    return write_model_catalog(dir, catalog_state());
  }();
  ASSERT_FALSE(path.ok());
  // Only the start is compared; the rest of the text is left open.
  EXPECT_TRUE(path.error().starts_with(kModelCatalogWriteFailed)) << path.error();
  EXPECT_EQ(test::read_text(dir / "models.json"), "previous");
}

}  // namespace
}  // namespace helmwise
