/*
 * Checks the saved appearance record and the status report derived from it. The first group writes
 * and parses the record directly, covering its exact bytes, what the parser refuses and what a
 * failed save leaves behind. The second group places records in a temporary home, lets a local
 * server play the DevTools endpoint and compares the reported flags and messages. Those tests
 * depend on the record being saved before the report is asked for, and on request counts to show
 * that nothing was contacted.
 */
#include "appearance/appearance_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "appearance/failure_texts.h"
#include "appearance/theme_id.h"
#include "appearance/theme_image.h"
#include "appearance/theme_pack.h"
#include "common/failure_texts.h"
#include "support/fake_theme_service.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "support/zip_writer.h"
#include "theme_image_fixtures.h"

namespace helmwise::appearance {
namespace {

namespace fs = std::filesystem;

// The first four messages are spelled out here, so a changed wording in the program fails these
// tests, while the last one follows the program's own constant.
constexpr const char* kOfficial = "当前使用 Codex 官方外观";
constexpr const char* kSaved = "主题已保存，下次从Helmwise打开 Codex 时生效";
constexpr const char* kActive = "主题已在本次 Codex 会话中生效";
constexpr const char* kCustomMissing = "自定义背景文件缺失，请重新选择图片";
constexpr std::string_view kFilesMissing = kThemeFilesMissing;

// Builds the expected file byte for byte, with two-space indents and a final newline. The extra
// text lands right after the last value, so it must bring its own leading comma.
std::string state_text(const std::string& theme, int port, const std::string& extra = "") {
  return "{\n  \"version\": \"0.9.16\",\n  \"selectedTheme\": \"" + theme +
         "\",\n  \"port\": " + std::to_string(port) + ",\n  \"appliedAt\": \"1700000000\"" + extra +
         "\n}\n";
}

// The nested folder does not exist beforehand, so the save has to create it. Comparing the raw
// text as well as the parsed record catches a change of format that reader and writer would both
// accept.
TEST(AppearanceStateFile, WritesTheFileFormAndReadsItBack) {
  test::TempHome home;
  const fs::path dir = home.root() / "state" / "nested";
  const AppearanceState state{"0.9.16", "gallery:ver_abc123", 9340, "1700000000"};
  ASSERT_TRUE(save_appearance_state(dir, state).ok());
  EXPECT_EQ(test::read_text(dir / "appearance.json"), state_text("gallery:ver_abc123", 9340));
  auto read = read_appearance_state(dir);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, state);
}

TEST(AppearanceStateFile, ReaderRefusesWhatIsNotTheRecord) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Accepted are the port limits 0 and 65535, any theme text, an unknown extra field and trailing
  // white space. Refused are ports outside that range, a missing field, a port given as a string
  // or a fraction, a repeated key, a second value after the record, a top-level array and a byte
  // that is not UTF-8.
  const Case cases[] = {
      {state_text("focus", 65535), true},
      {state_text("any text", 0), true},
      {state_text("focus", 9335, ",\n  \"extra\": [1]"), true},
      {state_text("focus", 9335) + " \n\t", true},
      {state_text("focus", 70000), false},
      {state_text("focus", -1), false},
      {R"({"version":"1","selectedTheme":"focus","port":9335})", false},
      {R"({"version":"1","selectedTheme":"focus","port":"9335","appliedAt":"1"})", false},
      {R"({"version":"1","selectedTheme":"focus","port":9335.5,"appliedAt":"1"})", false},
      {R"({"version":"1","selectedTheme":"a","selectedTheme":"b","port":1,"appliedAt":"1"})",
       false},
      {state_text("focus", 9335) + "{}", false},
      {"[]", false},
      {"{\"version\":\"\xff\",\"selectedTheme\":\"focus\",\"port\":1,\"appliedAt\":\"1\"}", false},
  };
  for (const Case& c : cases) {
    auto read = parse_appearance_state(c.text);
    EXPECT_EQ(read.ok(), c.ok) << c.text;
    if (!read.ok()) {
      EXPECT_FALSE(read.error().empty());
    }
  }
  test::TempHome home;
  auto missing = read_appearance_state(home.root() / "nowhere");
  ASSERT_FALSE(missing.ok());
  // Only the absence of this one word is checked, so the error's wording is otherwise free.
  EXPECT_EQ(missing.error().find("生成"), std::string::npos);
}

TEST(AppearanceStateFile, AFailedWriteKeepsThePreviousFile) {
  test::TempHome home;
  const fs::path dir = home.root() / "state";
  ASSERT_TRUE(save_appearance_state(dir, {"1", "focus", 9336, "1"}).ok());
  // A theme text that is not UTF-8 cannot be serialised.
  auto bad = save_appearance_state(dir, {"1", "preset:\xff", 9336, "1"});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with(kAppearanceStateMakeFailed)) << bad.error();
  // A folder where the file should be cannot be replaced.
  const fs::path blocked = home.root() / "blocked";
  fs::create_directories(blocked / "appearance.json");
  auto blocked_write = save_appearance_state(blocked, {"1", "focus", 9336, "1"});
  ASSERT_FALSE(blocked_write.ok());
  EXPECT_TRUE(blocked_write.error().starts_with(kAppearanceStateSaveFailed))
      << blocked_write.error();
  // This covers the refused second save into the same folder: the first record must survive it
  // unchanged. The blocked case used a folder of its own.
  EXPECT_EQ(test::read_text(dir / "appearance.json"),
            "{\n  \"version\": \"1\",\n  \"selectedTheme\": \"focus\",\n  \"port\": 9336,\n  "
            "\"appliedAt\": \"1\"\n}\n");
}

// GoogleTest builds a new fixture for each test, so each starts with a new home and no saved
// record. The functions under test are given no state folder; they have to find the one that
// state() names through the environment.
class AppearanceReport : public ::testing::Test {
 protected:
  fs::path state() const { return home_.local_app_data() / "Helmwise" / "runtime"; }
  // Writes the text directly instead of calling the program's save function, so a failure in
  // saving cannot disturb the report tests. The time stamp is always 1700000000, which the reset
  // test relies on.
  void save(const std::string& theme, int port) {
    test::write_text(state() / "appearance.json", state_text(theme, port));
  }
  void import_png(const std::string& file = "sea.png") {
    const std::string picture = test_images::png(640, 480);
    auto imported =
        store_custom_theme_image({file, "image/png", image_data_url("image/png", picture)});
    // A fatal assertion in a helper leaves only the helper, so the calling test runs on after a
    // failed import.
    ASSERT_TRUE(imported.ok()) << imported.error();
  }
  // A fatal assertion cannot be used in a function that returns a value, so a failed report is
  // recorded and a default status is handed back.
  AppearanceStatus report() {
    auto status = read_appearance_status();
    EXPECT_TRUE(status.ok()) << status.error();
    return status.ok() ? *status : AppearanceStatus{};
  }
  // A DevTools endpoint listing `pages` Codex pages.
  static void list_pages(test::LoopbackServer& server, int pages) {
    // Zero pages give an empty array, which is still a valid answer from a live endpoint. Two
    // pages give two objects whose socket addresses end in P0 and P1.
    std::string body = "[";
    for (int i = 0; i < pages; ++i) {
      body +=
          std::string(i ? "," : "") +
          R"({"type":"page","url":"app://-/index.html","webSocketDebuggerUrl":"ws://127.0.0.1:)" +
          std::to_string(server.port()) + "/devtools/page/P" + std::to_string(i) + "\"}";
    }
    server.on("GET", "/json/list", test::json(200, body + "]"));
  }

  test::TempHome home_;
};

TEST_F(AppearanceReport, WithoutAStateItIsTheOfficialLookAndProbesNothing) {
  test::LoopbackServer endpoint;
  list_pages(endpoint, 1);
  const AppearanceStatus expected{true, "official", false, false, false, std::nullopt, kOfficial};
  EXPECT_EQ(report(), expected);
  // Unreadable states read as the default: nothing probes the saved port.
  for (const std::string& text : {state_text("focus", 70000),
                                  std::string(R"({"version":"1","selectedTheme":"focus","port":)") +
                                      std::to_string(endpoint.port()) + "}",
                                  state_text("official", endpoint.port())}) {
    // The third text is a readable record that names the official look together with the live
    // port; even then the port must be left alone.
    test::write_text(state() / "appearance.json", text);
    EXPECT_EQ(report(), expected) << text;
  }
  // The endpoint was running and had a page to list, so zero requests means that none was sent,
  // not that one failed.
  EXPECT_EQ(endpoint.request_count(), 0u);
  // Fixes the order of the keys and that a missing name is written as null instead of being left
  // out.
  EXPECT_EQ(
      to_json_value(expected).dump(),
      R"({"supported":true,"selectedTheme":"official","active":false,"requiresRestart":false,)"
      R"("customThemeReady":false,"customThemeName":null,"message":"当前使用 Codex 官方外观"})");
}

TEST_F(AppearanceReport, ActiveOnlyWhenTheSavedPortListsACodexPage) {
  test::LoopbackServer endpoint;
  // A port that answers is not enough: with an empty page list the theme still counts as waiting
  // for a restart.
  list_pages(endpoint, 0);
  save("focus", endpoint.port());
  AppearanceStatus status = report();
  EXPECT_FALSE(status.active);
  EXPECT_TRUE(status.requiresRestart);
  EXPECT_EQ(status.message, kSaved);

  list_pages(endpoint, 2);
  status = report();
  EXPECT_TRUE(status.active);
  EXPECT_FALSE(status.requiresRestart);
  EXPECT_EQ(status.message, kActive);
  EXPECT_EQ(status.selectedTheme, "focus");

  // A theme id of no known form is reported like focus.
  save("sepia", endpoint.port());
  EXPECT_EQ(report().message, kActive);

  // Now nothing answers on the saved port, and the report must succeed with an inactive status
  // instead of returning an error.
  endpoint.stop();
  save("focus", endpoint.port());
  status = report();
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.message, kSaved);
}

TEST_F(AppearanceReport, CustomImageReadinessWhateverTheTheme) {
  test::LoopbackServer endpoint;
  list_pages(endpoint, 1);
  save("custom", endpoint.port());
  AppearanceStatus status = report();
  // The session is live and yet the message speaks of the missing picture, so that message takes
  // precedence over the active one, while the flags still describe the session.
  EXPECT_TRUE(status.active);
  EXPECT_FALSE(status.customThemeReady);
  EXPECT_EQ(status.customThemeName, std::nullopt);
  EXPECT_EQ(status.message, kCustomMissing);

  // Only the last part of the Windows path may remain as the name, even though the test runs where
  // a backslash is no path separator.
  import_png("C:\\Pictures\\sea.png");
  status = report();
  EXPECT_TRUE(status.customThemeReady);
  EXPECT_EQ(status.customThemeName, "sea.png");
  EXPECT_EQ(status.message, kActive);

  // The picture's readiness is reported under the official look too, where it has no effect on the
  // message.
  save("official", 9335);
  status = report();
  EXPECT_TRUE(status.customThemeReady);
  EXPECT_EQ(status.customThemeName, "sea.png");
  EXPECT_EQ(status.message, kOfficial);

  // Removing this record alone is enough to make the custom theme count as missing again.
  fs::remove(state() / "themes" / "custom-theme.json");
  save("custom", endpoint.port());
  status = report();
  EXPECT_TRUE(status.active);
  EXPECT_FALSE(status.requiresRestart);
  EXPECT_EQ(status.message, kCustomMissing);
}

TEST_F(AppearanceReport, ArtThemeFilesAreCheckedWithoutDownloading) {
  struct Case {
    std::string theme;
    std::string_view message;
  };
  // Only the first id has its files at hand. An empty name, an unknown preset, a gallery version
  // that was never fetched and an id shaped like a path all get the same message.
  const Case cases[] = {
      {"preset:wukong", kSaved},       {"preset:", kFilesMissing},
      {"preset:nope", kFilesMissing},  {"gallery:ver_abcdef123456", kFilesMissing},
      {"gallery:../x", kFilesMissing},
  };
  for (const Case& c : cases) {
    save(c.theme, 1);  // nothing listens on port 1
    const AppearanceStatus status = report();
    EXPECT_EQ(status.message, c.message) << c.theme;
    EXPECT_TRUE(status.requiresRestart) << c.theme;
    // The id comes back exactly as saved, even when no theme belongs to it.
    EXPECT_EQ(status.selectedTheme, c.theme);
  }
  EXPECT_FALSE(fs::exists(state() / "themes" / "gallery"));
}

// The report looks only at what is installed: a gallery theme that the
// service would hand out is not fetched, and the service hears nothing.
TEST_F(AppearanceReport, AGalleryThemeIsNeverDownloadedForTheReport) {
  test::FakeThemeService service;
  // The published package is complete, with a manifest and a real picture, so the missing-files
  // message cannot be blamed on a bad archive.
  service.publish("ver_abcdef123456",
                  test::ZipWriter()
                      .add("theme.json", R"({"name":"Sea","image":"background.png"})")
                      .add("background.png", test_images::png(640, 480))
                      .bytes());
  save("gallery:ver_abcdef123456", 1);
  auto status = read_appearance_status(service.base());
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->message, kFilesMissing);
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_FALSE(fs::exists(state() / "themes" / "gallery"));
}

TEST_F(AppearanceReport, WithoutAHomeOnlyTheReportFails) {
  // The fixture has already unset USERPROFILE, so after these three no variable is left to derive
  // a folder from. The fixture restores them all when it is destroyed.
  home_.set_env("HOME", std::nullopt);
  home_.set_env("LOCALAPPDATA", std::nullopt);
  home_.set_env("XDG_DATA_HOME", std::nullopt);
  auto status = read_appearance_status();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kNoHome);
  auto reset = reset_appearance_session();
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error(), kNoHome);
}

TEST_F(AppearanceReport, ResetGoesBackToTheOfficialLookOnce) {
  auto reset = reset_appearance_session();
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_EQ(*reset, "当前已经使用官方外观，无需清理");
  // With nothing to reset, no record may be created.
  EXPECT_FALSE(fs::exists(state() / "appearance.json"));

  save("gallery:ver_abcdef123456", 9341);
  reset = reset_appearance_session();
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_EQ(*reset, "已清除失效主题会话，后续将使用 Codex 官方外观");
  auto saved = read_appearance_state(state());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->selectedTheme, "official");
  // The reset does not keep the old port 9341 but writes 9335, and it replaces the fixture's time
  // stamp with a new one.
  EXPECT_EQ(saved->port, 9335);
  EXPECT_NE(saved->appliedAt, "1700000000");
  EXPECT_FALSE(saved->appliedAt.empty());

  // The record written by the previous reset names the official look, so this call finds nothing
  // left to do.
  reset = reset_appearance_session();
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(*reset, "当前已经使用官方外观，无需清理");
}

TEST_F(AppearanceReport, ImportAnswersTheReportAndAppliesNothing) {
  save("focus", 1);
  // The import may change the custom picture but not the choice of theme, so the record must stay
  // identical to this copy.
  const std::string before = test::read_text(state() / "appearance.json");
  auto imported = store_custom_theme_image(ThemeImageRequest{
      "bg.png", "image/png", image_data_url("image/png", test_images::png(32, 32))});
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_TRUE(imported->customThemeReady);
  EXPECT_EQ(imported->customThemeName, "bg.png");
  EXPECT_EQ(imported->selectedTheme, "focus");
  EXPECT_EQ(test::read_text(state() / "appearance.json"), before);

  // A refused picture keeps the imported one.
  auto refused = store_custom_theme_image(
      ThemeImageRequest{"x.png", "", "data:image/png;charset=utf-8;base64,AAAA"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kImageTypeUnsupported);
  EXPECT_EQ(report().customThemeName, "bg.png");
}

}  // namespace
}  // namespace helmwise::appearance
