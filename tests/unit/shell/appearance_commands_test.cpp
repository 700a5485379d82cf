/*
 * Sends appearance commands through the real dispatcher and checks the payloads that come back.
 * The fixture registers just these rows in its own table, wires an environment to its own members
 * and turns each asynchronous answer into a plain pair of success flag and payload. Theme lists
 * come from a fake service whose reply a test sets before it calls. Refusals are of two kinds:
 * error objects with a stage and a technical detail, and plain strings for arguments that do not
 * decode.
 */
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "appearance/failure_texts.h"
#include "appearance/theme_id.h"
#include "appearance/theme_image.h"
#include "common/strict_json.h"
#include "contracts/results.h"
#include "ipc/failure_texts.h"
#include "shell/dispatch.h"
#include "shell/rows/rows.h"
#include "support/fake_theme_service.h"
#include "support/recording_app.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
using namespace std::chrono_literals;
using json::Value;

// The appearance rows alone, pointed at a loopback theme service.
class AppearanceCommands : public ::testing::Test {
 protected:
  // The environment keeps pointers to the fixture's members, so these must outlive any call. The
  // service address is handed over at registration, which is why a test that wants another address
  // builds a second table.
  AppearanceCommands() {
    register_appearance_commands(table_, service_.base());
    env_.table = &table_;
    env_.app = &app_;
    env_.states = &states_;
    env_.gate = &gate_;
    env_.pool = &pool_;
  }

  // {ok, payload} of one call.
  std::pair<bool, Value> call(const std::string& name, Value args = Value::object()) {
    // The resolver keeps its own share of the promise, so the promise lives as long as something
    // may still answer. A promise takes one value; a second answer to the same call would throw.
    auto promise = std::make_shared<std::promise<std::pair<bool, Value>>>();
    auto answer = promise->get_future();
    ipc::Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    inv.resolver = std::make_shared<ipc::Resolver>([promise](bool ok, Value payload) {
      promise->set_value({ok, std::move(payload)});
    });
    EXPECT_TRUE(dispatch_command(env_, std::move(inv)));
    EXPECT_EQ(answer.wait_for(60s), std::future_status::ready) << name;
    return answer.get();
  }
  static void expect_rejected(const std::pair<bool, Value>& answer, const std::string& stage,
                              const std::string& detail) {
    EXPECT_FALSE(answer.first) << to_compact_json(answer.second);
    ASSERT_TRUE(answer.second.is_object()) << to_compact_json(answer.second);
    EXPECT_EQ(answer.second["stage"], stage);
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with". Text that follows the expected detail is accepted.
    EXPECT_EQ(answer.second["technical"]["detail"].get<std::string>().rfind(detail, 0), 0u)
        << to_compact_json(answer.second);
  }

  // Members are built from the top down and destroyed in reverse. The temporary home is therefore
  // in place before the service and the registry, and the pool goes away before the table,
  // application, states and gate that its work refers to.
  test::TempHome home_;
  test::FakeThemeService service_;
  CommandTable table_;
  test::RecordingApp app_;
  ipc::StateRegistry states_;
  ipc::OperationGate gate_;
  ipc::BlockingPool pool_{2};
  CommandEnvironment env_;
};

TEST_F(AppearanceCommands, StatusAndPresetsAnswerTheirRecords) {
  auto status = call("get_appearance_status");
  ASSERT_TRUE(status.first) << to_compact_json(status.second);
  // Comparing the text rather than fields pins the key order as well, and shows that the missing
  // name is sent as null instead of being left out.
  EXPECT_EQ(
      to_compact_json(status.second),
      R"({"supported":true,"selectedTheme":"official","active":false,"requiresRestart":false,)"
      R"("customThemeReady":false,"customThemeName":null,"message":"当前使用 Codex 官方外观"})");

  auto presets = call("list_preset_themes");
  ASSERT_TRUE(presets.first);
  ASSERT_EQ(presets.second.size(), 3u);
  EXPECT_EQ(presets.second[0]["id"], "preset:wukong");
  EXPECT_TRUE(presets.second[2]["previewDataUrl"].get<std::string>().starts_with("data:image/"));
}

TEST_F(AppearanceCommands, GalleryListComesFromTheGivenServiceOrFails) {
  // The entry "bad" is dropped and the good one kept, so two items in give one item out.
  service_.set_list(200, R"({"items":[{"id":"ver_sea00001","name":"Sea"},{"id":"bad"}]})");
  auto listed = call("list_gallery_themes");
  ASSERT_TRUE(listed.first) << to_compact_json(listed.second);
  ASSERT_EQ(listed.second.size(), 1u);
  EXPECT_EQ(listed.second[0]["versionId"], "ver_sea00001");
  EXPECT_EQ(listed.second[0]["name"], "Sea");
  EXPECT_EQ(service_.requests().at(0).path, "/v1/themes");

  // With nothing but the bad entry left, the filtered list is empty, and that is a rejection
  // rather than an empty answer.
  service_.set_list(200, R"({"items":[{"id":"bad"}]})");
  expect_rejected(call("list_gallery_themes"), "appearance_gallery", appearance::kGalleryEmpty);

  CommandTable unreachable;
  register_appearance_commands(unreachable, "http://127.0.0.1:1");
  // The environment now points at a local table, so it must not be used after this test body ends.
  env_.table = &unreachable;
  expect_rejected(call("list_gallery_themes"), "appearance_gallery",
                  appearance::kGalleryUnreachable);
}

TEST_F(AppearanceCommands, ApplyRefusalsKeepCodexUntouched) {
  test::Standins standins(home_);
  // The id is matched with its case: "official" is the name the status reports, while "Official"
  // is refused.
  expect_rejected(call("apply_appearance", {{"theme", "Official"}}), "appearance_apply",
                  appearance::kThemeUnsupported);

  // Not a text: the framework's refusal, not an error contract.
  auto typed = call("apply_appearance", {{"theme", 1}});
  EXPECT_FALSE(typed.first);
  EXPECT_TRUE(typed.second.is_string()) << to_compact_json(typed.second);
  auto missing = call("apply_appearance");
  EXPECT_FALSE(missing.first);
  EXPECT_TRUE(missing.second.is_string());

  {
    // The braces matter: the gate is released when held goes out of scope, and the check after the
    // block expects no active operation.
    auto held = gate_.acquire("configure_codex");
    ASSERT_TRUE(held.ok());
    auto busy = call("apply_appearance", {{"theme", "focus"}});
    expect_rejected(busy, "appearance_apply", kOperationBusy + std::string("configure_codex"));
  }
  EXPECT_TRUE(standins.calls().empty());
  EXPECT_EQ(gate_.active_name(), std::nullopt);
}

TEST_F(AppearanceCommands, ImportChecksThePictureAndAnswersTheReport) {
  // The name and the type are fine here; the data URL has a comma but no ";base64" marker before
  // it.
  expect_rejected(call("import_theme_image", {{"request",
                                               {{"fileName", "a.png"},
                                                {"mimeType", "image/png"},
                                                {"dataUrl", "data:image/png,AAAA"}}}}),
                  "appearance_import", appearance::kImageNotDataUrl);

  // The length is given because the literal contains zero bytes, at which a plain C string would
  // end. The 24 bytes are the 8-byte signature, a chunk length of 13, "IHDR", then width 0x10 = 16
  // and height 8. Zeros pad it to 64 bytes, so there is no picture data behind the header.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x08", 24);
  png.resize(64, '\0');
  auto imported =
      call("import_theme_image", {{"request",
                                   {{"fileName", "C:\\Pictures\\sea.png"},
                                    {"mimeType", "image/png"},
                                    {"dataUrl", appearance::image_data_url("image/png", png)}}}});
  ASSERT_TRUE(imported.first) << to_compact_json(imported.second);
  EXPECT_EQ(imported.second["customThemeReady"], true);
  // Only the last part of the Windows path becomes the theme name. The import makes the picture
  // ready but does not select it, so the selected theme stays "official".
  EXPECT_EQ(imported.second["customThemeName"], "sea.png");
  EXPECT_EQ(imported.second["selectedTheme"], "official");
}

}  // namespace
}  // namespace helmwise
