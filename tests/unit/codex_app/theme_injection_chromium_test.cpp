// The whole road against a real DevTools peer: Debian's headless Chromium
// shows a page shaped like the Codex app, a relay makes its endpoint list
// that page as an app:// target, and the theme goes in through discovery,
// the owner check (the stand-in powershell.exe), the probe and the
// injection. What the page then holds is read back over the protocol.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "appearance/presets.h"
#include "appearance/theme_css.h"
#include "appearance/theme_id.h"
#include "appearance/theme_image.h"
#include "codex_app/theme_injection.h"
#include "support/devtools_relay.h"
#include "support/headless_chromium.h"
#include "support/loopback_server.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using appearance::ThemeInjection;
using Json = nlohmann::json;

// What the page holds under the theme's names, and what its colours did.
constexpr const char* kReadBack = R"js((() => {
  const root = document.documentElement;
  const body = getComputedStyle(document.body);
  const main = getComputedStyle(document.querySelector('main.main-surface'));
  const aside = getComputedStyle(document.querySelector('aside.app-shell-left-panel'));
  const composer = getComputedStyle(document.querySelector('.composer-surface-chrome'));
  return {
    theme: root.dataset.helmwiseTheme ?? null,
    styles: document.querySelectorAll('style#helmwise-theme-style').length,
    art: root.style.getPropertyValue('--helmwise-art'),
    hasBlobUrl: '__helmwiseThemeBlobUrl' in window,
    blobUrl: window.__helmwiseThemeBlobUrl ?? null,
    bodyBackgroundImage: body.backgroundImage,
    bodyBackgroundColor: body.backgroundColor,
    bodyBackgroundSize: body.backgroundSize,
    bodyColor: body.color,
    mainColor: main.color,
    mainBackgroundColor: main.backgroundColor,
    asideBackgroundColor: aside.backgroundColor,
    asideBackgroundImage: aside.backgroundImage,
    composerBackgroundColor: composer.backgroundColor
  };
})())js";

// Whether a blob URL still gives its bytes.
std::string fetch_expression(const std::string& url) {
  return "fetch(" + Json(url).dump() +
         ").then(r => r.blob()).then(b => 'ok ' + b.size + ' ' + b.type, e => 'failed')";
}

Json evaluate(const CdpTarget& page, const std::string& expression) {
  auto session = open_cdp_session(page.web_socket_debugger_url);
  if (!session) {
    ADD_FAILURE() << session.error();
    return nullptr;
  }
  auto reply = cdp_session_call(
      *session, 1, "Runtime.evaluate",
      {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (!reply) {
    ADD_FAILURE() << reply.error();
    return nullptr;
  }
  close_cdp_session(*session);
  const Json::json_pointer value("/result/result/value");
  if (!reply->contains(value)) {
    ADD_FAILURE() << reply->dump();
    return nullptr;
  }
  return reply->at(value);
}

// The wukong preset as applying it prepares it: its real sheet and picture.
ThemeInjection wukong_theme() {
  const appearance::PresetArt* wukong = appearance::find_preset_art("wukong");
  appearance::ArtThemeMeta meta;
  meta.name = std::string(wukong->name);
  meta.author = std::string(wukong->author);
  meta.license = std::string(wukong->license);
  meta.appearance = std::string(wukong->appearance);
  meta.focusX = wukong->focusX;
  meta.focusY = wukong->focusY;
  meta.colors = appearance::preset_art_colors(*wukong);
  meta.mime = std::string(wukong->mime);
  const std::string key = "art-wukong";
  return {key, appearance::build_art_theme_css(key, meta),
          appearance::image_data_url(wukong->mime, wukong->image)};
}

ThemeInjection focus_theme() {
  return {"focus", std::string(appearance::focus_theme_css()), std::nullopt};
}

TEST(ThemeInjectionInChromium, APictureThemeThenFocusTakeEffectAndReleaseThePicture) {
  if (!std::filesystem::exists(test::kDebianChromium)) GTEST_SKIP() << "no /usr/bin/chromium";

  test::TempHome home;
  test::Standins standins(home);
  // The listener on the port is the relay here, not Codex: the owner check
  // is the stand-in's, answered as Windows would for the verified program.
  standins.set_scenario({{"powershell.exe", {{"listener", {{"stdout", "OK\r\n"}}}}}});
  OfficialAppEvidence evidence;
  evidence.executablePath = R"(C:\Program Files\WindowsApps\OpenAI.Codex\app\ChatGPT.exe)";

  test::LoopbackServer site;
  site.on(
      "GET", "/",
      test::with_body(200, {{"Content-Type", "text/html; charset=utf-8"}}, test::kCodexLikePage));
  test::HeadlessChromium chromium(site.url() + "/", home.root() / "chromium-profile");
  const auto devtools_port = chromium.wait_ready();
  ASSERT_TRUE(devtools_port) << chromium.start_error();
  test::DevToolsRelay relay(*devtools_port);

  auto pages = wait_for_codex_page_targets(relay.port());
  ASSERT_TRUE(pages.ok()) << pages.error();
  ASSERT_EQ(pages->size(), 1u);
  const CdpTarget page = pages->front();
  EXPECT_EQ(page.url, "app://-/index.html");

  const ThemeInjection art = wukong_theme();
  auto injected = inject_theme(relay.port(), evidence, art, *pages);
  ASSERT_TRUE(injected.ok()) << injected.error();

  const Json themed = evaluate(page, kReadBack);
  EXPECT_EQ(themed["theme"], art.key) << themed.dump();
  EXPECT_EQ(themed["styles"], 1);
  const std::string blob_url = themed.value("blobUrl", "");
  ASSERT_EQ(blob_url.rfind("blob:" + site.url() + "/", 0), 0u) << themed.dump();
  EXPECT_EQ(themed["art"], "url(\"" + blob_url + "\")");
  EXPECT_EQ(themed["bodyBackgroundImage"], "url(\"" + blob_url + "\")");
  // The preset's colours: background #131313, text #f0f0f0, the panel's
  // gradient and the composer's translucent surface.
  EXPECT_EQ(themed["bodyBackgroundColor"], "rgb(19, 19, 19)");
  EXPECT_EQ(themed["bodyColor"], "rgb(240, 240, 240)");
  EXPECT_EQ(themed["bodyBackgroundSize"], "cover");
  EXPECT_EQ(themed["mainColor"], "rgb(240, 240, 240)");
  EXPECT_EQ(themed.value("asideBackgroundImage", "")
                .rfind("linear-gradient(90deg, rgba(29, 30, 29, 0.76), rgba(29, 30, 29, 0.46))", 0),
            0u)
      << themed["asideBackgroundImage"];
  EXPECT_EQ(themed["composerBackgroundColor"], "rgba(42, 42, 42, 0.84)");
  const appearance::PresetArt* wukong = appearance::find_preset_art("wukong");
  EXPECT_EQ(evaluate(page, fetch_expression(blob_url)),
            "ok " + std::to_string(wukong->image.size()) + " " + std::string(wukong->mime));

  auto refocused = inject_theme(relay.port(), evidence, focus_theme(), *pages);
  ASSERT_TRUE(refocused.ok()) << refocused.error();

  const Json focused = evaluate(page, kReadBack);
  EXPECT_EQ(focused["theme"], "focus") << focused.dump();
  EXPECT_EQ(focused["styles"], 1);
  EXPECT_EQ(focused["art"], "");
  EXPECT_EQ(focused["hasBlobUrl"], false);
  EXPECT_EQ(focused["bodyBackgroundImage"], "none");
  // The focus sheet's colours, and nothing left of the art sheet.
  EXPECT_EQ(focused["bodyBackgroundColor"], "rgb(17, 21, 27)");
  EXPECT_EQ(focused["bodyColor"], "rgb(230, 233, 238)");
  EXPECT_EQ(focused["mainBackgroundColor"], "rgb(17, 21, 27)");
  EXPECT_EQ(focused["asideBackgroundColor"], "rgb(25, 31, 40)");
  EXPECT_EQ(focused["asideBackgroundImage"], "none");
  EXPECT_EQ(focused["composerBackgroundColor"], "rgb(32, 39, 50)");
  EXPECT_EQ(evaluate(page, fetch_expression(blob_url)), "failed");
}

}  // namespace
}  // namespace helmwise
