// A themed relaunch that succeeds, against a real DevTools peer: the
// stand-ins play Windows, and the stand-in Codex app starts a headless
// Chromium behind a relay on whichever port the relaunch picked. The look
// is read back from the page over the protocol.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "appearance/appearance_state.h"
#include "appearance/apply_theme.h"
#include "appearance/saved_look.h"
#include "appearance/theme_css.h"
#include "appearance/theme_id.h"
#include "appearance/theme_image.h"
#include "codex_app/devtools_launch.h"
#include "codex_app/devtools_session.h"
#include "codex_app/devtools_targets.h"
#include "support/devtools_ports_turn.h"
#include "support/fake_theme_service.h"
#include "support/headless_chromium.h"
#include "support/standin_codex_app.h"
#include "support/standins.h"
#include "support/temp_home.h"
#include "support/zip_writer.h"
#include "theme_image_fixtures.h"

namespace helmwise::appearance {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kHarbourVersion = "ver_harbour0001";
constexpr const char* kTheme = "gallery:ver_harbour0001";
constexpr const char* kThemeActive = "主题已在本次 Codex 会话中生效";

// The pack's colours; the page must show the background and the text one.
constexpr const char* kColors =
    R"({"background":"#102030","panel":"#203040","panelAlt":"#304050","accent":"#40a0c0",)"
    R"("highlight":"#e0c060","text":"#f0e8d8","muted":"#a0a8b0","line":"#506070"})";

// What the page holds under the theme's names, and the picture behind the
// blob URL.
constexpr const char* kReadBack = R"js((async () => {
  const root = document.documentElement;
  const body = getComputedStyle(document.body);
  const url = window.__helmwiseThemeBlobUrl ?? '';
  const picture = url ? await fetch(url).then(r => r.blob()) : null;
  return {
    theme: root.dataset.helmwiseTheme ?? null,
    styles: document.querySelectorAll('style#helmwise-theme-style').length,
    css: document.querySelector('style#helmwise-theme-style')?.textContent ?? null,
    art: root.style.getPropertyValue('--helmwise-art'),
    blobUrl: url,
    bodyBackgroundImage: body.backgroundImage,
    bodyBackgroundColor: body.backgroundColor,
    bodyColor: body.color,
    picture: picture ? picture.size + ' ' + picture.type : null
  };
})())js";

Json read_back(std::uint16_t port) {
  auto pages = fetch_debug_targets(port);
  if (!pages || pages->size() != 1) {
    ADD_FAILURE() << (pages ? std::to_string(pages->size()) + " pages" : pages.error());
    return nullptr;
  }
  auto session = open_cdp_session(pages->front().web_socket_debugger_url);
  if (!session) {
    ADD_FAILURE() << session.error();
    return nullptr;
  }
  auto reply = cdp_session_call(
      *session, 1, "Runtime.evaluate",
      {{"expression", kReadBack}, {"awaitPromise", true}, {"returnByValue", true}});
  close_cdp_session(*session);
  const Json::json_pointer value("/result/result/value");
  if (!reply || !reply->contains(value)) {
    ADD_FAILURE() << (reply ? reply->dump() : reply.error());
    return nullptr;
  }
  return reply->at(value);
}

class ThemedRelaunchInChromium : public ::testing::Test {
 protected:
  ThemedRelaunchInChromium() {
    standins_.set_scenario(
        {{"powershell.exe",
          {{"evidence", test::evidence_response(test::trusted_evidence(exe_))},
           {"activate", {{"stdout", std::to_string(test::kStandinCodexPid) + "\r\n"}}}}},
         {"processes", {{{"pid", 7}, {"name", "ChatGPT.exe"}, {"path", exe_.string()}}}}});
  }

  fs::path state() const { return home_.local_app_data() / "Helmwise" / "runtime"; }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Json& call : standins_.calls())
      out.push_back(call.value("kind", call["program"].get<std::string>()));
    return out;
  }
  void expect_themed(std::uint16_t port) {
    const Json page = read_back(port);
    EXPECT_EQ(page["theme"], "art-g-harbour0001") << page.dump();
    EXPECT_EQ(page["styles"], 1);
    const std::string blob_url = page.value("blobUrl", "");
    EXPECT_TRUE(blob_url.starts_with("blob:")) << page.dump();
    EXPECT_EQ(page["art"], "url(\"" + blob_url + "\")");
    EXPECT_EQ(page["bodyBackgroundImage"], "url(\"" + blob_url + "\")");
    EXPECT_EQ(page["bodyBackgroundColor"], "rgb(16, 32, 48)");
    EXPECT_EQ(page["bodyColor"], "rgb(240, 232, 216)");
    EXPECT_EQ(page["picture"], std::to_string(picture_.size()) + " image/png");
  }

  test::DevtoolsPortsTurn turn_;  // first: taken before, let go after all the rest
  test::TempHome home_;
  test::Standins standins_{home_};
  fs::path exe_ = test::make_codex_executable(home_.root());
  std::string picture_ = test_images::png(64, 36);
};

// Applied from the gallery (downloaded, installed, relaunched, injected),
// then relaunched by the restart button in the saved look without the
// service: each time a fresh Codex shows the theme on the port it was given.
TEST_F(ThemedRelaunchInChromium, AGalleryThemeIsAppliedThenRestartedInItsSavedLook) {
  if (!fs::exists(test::kDebianChromium)) GTEST_SKIP() << "no /usr/bin/chromium";
  test::FakeThemeService service;
  service.publish(
      kHarbourVersion,
      test::ZipWriter()
          .add("theme.json", std::string(R"({"name":"Harbour","image":"background.png",)") +
                                 R"("colors":)" + kColors + "}")
          .add("background.png", picture_)
          .bytes());
  test::StandinCodexApp codex(standins_.dir(), exe_, home_.root() / "codex");

  auto applied = apply_theme(kTheme, true, os::system_clock_source(), service.base());
  ASSERT_TRUE(applied.ok()) << applied.error() << " " << testing::PrintToString(codex.errors());
  EXPECT_EQ(applied->selectedTheme, kTheme);
  EXPECT_TRUE(applied->active);
  EXPECT_FALSE(applied->requiresRestart);
  EXPECT_EQ(applied->message, kThemeActive);
  EXPECT_EQ(service.request_count(), 2u);

  const auto port = codex.wait_running();
  ASSERT_TRUE(port);
  EXPECT_GE(*port, kFirstDebugPort);
  EXPECT_LE(*port, kLastDebugPort);
  // The owner check asked about the picked port and was answered for it.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"evidence", "stop", "activate", "listener"}));
  const auto listener = standins_.calls_of("powershell.exe", "listener");
  EXPECT_NE(listener[0]["args"].dump().find("-LocalPort " + std::to_string(*port)),
            std::string::npos);
  auto saved = read_appearance_state(state());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->selectedTheme, kTheme);
  EXPECT_EQ(saved->port, *port);
  expect_themed(*port);

  auto status = read_appearance_status();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->active);
  EXPECT_EQ(status->message, kThemeActive);

  // The restart stops that Codex and starts another in the saved look.
  const std::size_t requests = service.request_count();
  Status restarted = restart_codex_app();
  ASSERT_TRUE(restarted.ok()) << restarted.error() << " " << testing::PrintToString(codex.errors());
  const auto again = codex.wait_running();
  ASSERT_TRUE(again);
  EXPECT_EQ(codex.started_ports().size(), 2u);
  EXPECT_EQ(service.request_count(), requests);
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{"evidence", "stop", "activate", "listener", "evidence",
                                      "stop", "evidence", "stop", "activate", "listener"}));
  saved = read_appearance_state(state());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->selectedTheme, kTheme);
  EXPECT_EQ(saved->port, *again);
  expect_themed(*again);
}

// The custom background goes in under its own key and sheet, with the
// picture as the type it was imported as.
TEST_F(ThemedRelaunchInChromium, ACustomBackgroundIsAppliedWithItsKeySheetAndPictureType) {
  if (!fs::exists(test::kDebianChromium)) GTEST_SKIP() << "no /usr/bin/chromium";
  const std::string picture = test_images::jpeg(48, 32);
  auto imported = store_custom_theme_image(
      {"C:\\Pictures\\dune.jpg", "image/jpeg", image_data_url("image/jpeg", picture)});
  ASSERT_TRUE(imported.ok()) << imported.error();
  test::StandinCodexApp codex(standins_.dir(), exe_, home_.root() / "codex");

  auto applied = apply_theme("custom", false, os::system_clock_source());
  ASSERT_TRUE(applied.ok()) << applied.error() << " " << testing::PrintToString(codex.errors());
  EXPECT_EQ(applied->selectedTheme, "custom");
  EXPECT_TRUE(applied->active);
  EXPECT_EQ(applied->message, kThemeActive);

  const auto port = codex.wait_running();
  ASSERT_TRUE(port);
  const Json page = read_back(*port);
  EXPECT_EQ(page["theme"], "custom") << page.dump();
  EXPECT_EQ(page["styles"], 1);
  EXPECT_EQ(page["css"], std::string(custom_theme_css()));
  EXPECT_TRUE(page.value("blobUrl", "").starts_with("blob:")) << page.dump();
  EXPECT_EQ(page["picture"], std::to_string(picture.size()) + " image/jpeg");
  auto saved = read_appearance_state(state());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->selectedTheme, "custom");
  EXPECT_EQ(saved->port, *port);
}

}  // namespace
}  // namespace helmwise::appearance
