// The whole road against a real DevTools peer: Debian's headless Chromium
// shows a page shaped like the Codex app, a relay makes its endpoint list
// that page as an app:// target, and the theme goes in through discovery,
// the owner check (the stand-in powershell.exe), the probe and the
// injection. What the page then holds is read back over the protocol.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "appearance/presets.h"
#include "official_installer/theme_injection.h"
#include "support/devtools_relay.h"
#include "support/headless_chromium.h"
#include "support/loopback_server.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using appearance::ThemeInjection;
using nlohmann::json;

// What the page holds under the theme's names, and what its colours did.
constexpr const char* kReadBack = R"js((() => {
  const root = document.documentElement;
  const body = getComputedStyle(document.body);
  const main = getComputedStyle(document.querySelector('main.main-surface'));
  const aside = getComputedStyle(document.querySelector('aside.app-shell-left-panel'));
  return {
    theme: root.dataset.helmwiseTheme ?? null,
    styles: document.querySelectorAll('style#helmwise-theme-style').length,
    art: root.style.getPropertyValue('--helmwise-art'),
    hasBlobUrl: '__helmwiseThemeBlobUrl' in window,
    blobUrl: window.__helmwiseThemeBlobUrl ?? null,
    bodyBackgroundImage: body.backgroundImage,
    bodyBackgroundColor: body.backgroundColor,
    bodyColor: body.color,
    mainBackgroundColor: main.backgroundColor,
    asideBackgroundColor: aside.backgroundColor
  };
})())js";

// Whether a blob URL still gives its bytes.
std::string fetch_expression(const std::string& url) {
  // dump() turns the URL into a quoted and escaped JavaScript string. Both outcomes resolve to
  // plain text, "ok <size> <type>" or "failed", so a dead URL comes back as a value and not as a
  // script error.
  return "fetch(" + json(url).dump() +
         ").then(r => r.blob()).then(b => 'ok ' + b.size + ' ' + b.type, e => 'failed')";
}

// Opens a session of its own for each call. It returns a value, so it cannot use ASSERT macros; a
// failure is recorded with ADD_FAILURE and null is returned.
json evaluate(const CdpTarget& page, const std::string& expression) {
  auto session = open_cdp_session(page.web_socket_debugger_url);
  if (!session) {
    ADD_FAILURE() << session.error();
    return nullptr;
  }
  // awaitPromise is needed for the fetch expression, which yields a promise. returnByValue sends
  // the object's content; without it the reply would hold a handle to an object in the page.
  auto reply = cdp_session_call(
      *session, 1, "Runtime.evaluate",
      {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (!reply) {
    ADD_FAILURE() << reply.error();
    return nullptr;
  }
  close_cdp_session(*session);
  // The outer "result" belongs to the protocol reply, the inner one to the evaluated object. A
  // script that throws gives no value there, and the whole reply is then printed.
  const json::json_pointer value("/result/result/value");
  if (!reply->contains(value)) {
    ADD_FAILURE() << reply->dump();
    return nullptr;
  }
  return reply->at(value);
}

// Every rule hangs on the key in the root element's data-helmwise-theme attribute, so it applies
// only while this theme is the active one. Each colour is distinct, so a value read back points to
// the rule that set it.
ThemeInjection art_theme() {
  const appearance::PresetArt* wukong = appearance::find_preset_art("wukong");
  const std::string key = "art-wukong";
  const std::string theme = "html[data-helmwise-theme=\"" + key + "\"]";
  const std::string css = "\n" + theme +
                          " body { background-image: var(--helmwise-art) !important; "
                          "background-color: rgb(12, 20, 31) !important; color: rgb(240, 226, "
                          "200) !important; }\n" +
                          theme +
                          " main.main-surface { background-color: rgba(9, 14, 22, 0.5) "
                          "!important; }\n" +
                          theme +
                          " aside.app-shell-left-panel { background-color: rgb(30, 40, "
                          "50) !important; }\n";
  return {key, css, appearance::image_data_url(wukong->mime, wukong->image)};
}

// Has no picture and styles only the body. The art theme's aside colour must therefore vanish by
// itself when this one takes over.
ThemeInjection focus_theme() {
  return {"focus",
          "\nhtml[data-helmwise-theme=\"focus\"] body { background-color: rgb(17, 17, 17) "
          "!important; color: rgb(221, 221, 221) !important; }\n",
          std::nullopt};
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
  // From here on the test talks to the relay's port; Chromium's own port would list the page under
  // its loopback address.
  test::DevToolsRelay relay(*devtools_port);

  auto pages = wait_for_codex_page_targets(relay.port());
  ASSERT_TRUE(pages.ok()) << pages.error();
  ASSERT_EQ(pages->size(), 1u);
  const CdpTarget page = pages->front();
  EXPECT_EQ(page.url, "app://-/index.html");

  const ThemeInjection art = art_theme();
  auto injected = inject_theme(relay.port(), evidence, art, *pages);
  ASSERT_TRUE(injected.ok()) << injected.error();

  const json themed = evaluate(page, kReadBack);
  EXPECT_EQ(themed["theme"], art.key) << themed.dump();
  EXPECT_EQ(themed["styles"], 1);
  const std::string blob_url = themed.value("blobUrl", "");
  // A prefix test: rfind with position 0 can match only at the start. The blob URL carries the
  // loopback site's origin because the relay changes how the page is listed, not where it was
  // loaded from.
  ASSERT_EQ(blob_url.rfind("blob:" + site.url() + "/", 0), 0u) << themed.dump();
  EXPECT_EQ(themed["art"], "url(\"" + blob_url + "\")");
  // The computed value shows that the sheet's var(--helmwise-art) really resolves to the blob URL.
  EXPECT_EQ(themed["bodyBackgroundImage"], "url(\"" + blob_url + "\")");
  EXPECT_EQ(themed["bodyBackgroundColor"], "rgb(12, 20, 31)");
  EXPECT_EQ(themed["bodyColor"], "rgb(240, 226, 200)");
  EXPECT_EQ(themed["mainBackgroundColor"], "rgba(9, 14, 22, 0.5)");
  EXPECT_EQ(themed["asideBackgroundColor"], "rgb(30, 40, 50)");
  const appearance::PresetArt* wukong = appearance::find_preset_art("wukong");
  // The size and the type must equal those of the built-in picture, which shows that the image
  // reached the page whole.
  EXPECT_EQ(evaluate(page, fetch_expression(blob_url)),
            "ok " + std::to_string(wukong->image.size()) + " " + std::string(wukong->mime));

  // Goes to the same page without a reload, so the second injection has to clear away what the
  // first one left.
  auto refocused = inject_theme(relay.port(), evidence, focus_theme(), *pages);
  ASSERT_TRUE(refocused.ok()) << refocused.error();

  const json focused = evaluate(page, kReadBack);
  EXPECT_EQ(focused["theme"], "focus") << focused.dump();
  // Still one style element: the new sheet takes the old one's place and is not added beside it.
  EXPECT_EQ(focused["styles"], 1);
  EXPECT_EQ(focused["art"], "");
  // Asks whether the property exists at all, since a null blobUrl alone would not tell a deleted
  // property from one set to null.
  EXPECT_EQ(focused["hasBlobUrl"], false);
  EXPECT_EQ(focused["bodyBackgroundImage"], "none");
  EXPECT_EQ(focused["bodyBackgroundColor"], "rgb(17, 17, 17)");
  EXPECT_EQ(focused["bodyColor"], "rgb(221, 221, 221)");
  // The art sheet's rules no longer match anything.
  EXPECT_EQ(focused["asideBackgroundColor"], "rgba(0, 0, 0, 0)");
  // Uses the URL saved from the first theme. Dropping the page's reference is not enough: the URL
  // must be revoked, or the picture would stay in memory as long as the page lives.
  EXPECT_EQ(evaluate(page, fetch_expression(blob_url)), "failed");
}

}  // namespace
}  // namespace helmwise
