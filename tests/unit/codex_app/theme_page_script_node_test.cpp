// The page scripts run under Node against a small stand-in of the page's
// document and window, so a syntax error or a wrong name in any variant
// shows here without a browser.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "appearance/theme_id.h"
#include "appearance/theme_image.h"
#include "codex_app/theme_injection.h"
#include "os/fs.h"
#include "os/process.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using Json = nlohmann::json;

// Runs each step's script in one shared global scope and reports what the
// page then holds under the four names.
constexpr const char* kRunner = R"js('use strict';
const fs = require('fs');
const steps = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const styleProps = new Map();
const children = [];
const revoked = [];
const blobs = new Map();
let made = 0;
const documentElement = {
  dataset: {},
  style: {
    setProperty(name, value) { styleProps.set(name, String(value)); },
    removeProperty(name) { styleProps.delete(name); },
  },
  appendChild(node) { children.push(node); node.isConnected = true; return node; },
};
globalThis.document = {
  documentElement,
  readyState: 'complete',
  body: null,
  getElementById(id) { return children.find((c) => c.id === id) || null; },
  createElement(tag) { return { tagName: tag, id: '', textContent: '', isConnected: false }; },
};
globalThis.window = globalThis;
URL.createObjectURL = (blob) => {
  const url = 'blob:helmwise-test/' + (++made);
  blobs.set(url, blob);
  return url;
};
URL.revokeObjectURL = (url) => { revoked.push(url); };
(async () => {
  const out = [];
  for (const step of steps) {
    if ('bodyText' in step) {
      document.body = step.bodyText === null ? null : { innerText: step.bodyText };
      document.readyState = step.readyState;
    }
    let value = null;
    let error = null;
    try { value = (0, eval)(step.script); } catch (e) { error = String(e); }
    const styles = children.filter((c) => c.id === 'helmwise-theme-style');
    const blobUrl = window.__helmwiseThemeBlobUrl;
    const blob = blobs.get(blobUrl);
    out.push({
      value, error,
      styles: styles.length,
      styleTag: styles.length ? styles[0].tagName : null,
      styleText: styles.length ? styles[0].textContent : null,
      theme: documentElement.dataset.helmwiseTheme ?? null,
      art: styleProps.has('--helmwise-art') ? styleProps.get('--helmwise-art') : null,
      hasBlobUrl: '__helmwiseThemeBlobUrl' in window,
      blobUrl: blobUrl ?? null,
      blobType: blob ? blob.type : null,
      blobBase64: blob ? Buffer.from(await blob.arrayBuffer()).toString('base64') : null,
      revoked: [...revoked],
    });
  }
  process.stdout.write(JSON.stringify(out));
})();
)js";

std::string base64_of(const std::string& data_url) {
  // The text after the first comma is the payload. With no comma, find gives npos, npos + 1 wraps
  // to 0 and the whole text comes back.
  return data_url.substr(data_url.find(',') + 1);
}

// All scripts run in one Node process and one global scope, so the order of steps is part of the
// test: 0 to 2 set a picture, 3 and 4 have none, 5 carries broken base64, and 6 to 9 are the
// readiness probes. What a step leaves behind is what the next one starts from.
TEST(ThemePageScriptUnderNode, EveryVariantRunsAndLeavesTheFourNamesAsDescribed) {
  const auto node = os::find_on_path("node");
  // Without Node there is nothing to run the scripts, so the test counts as skipped, not failed.
  if (!node) GTEST_SKIP() << "node is not on PATH";

  // Quotes, backslashes, a CR LF, a closing style tag, U+2028, a template placeholder and a
  // backtick each mean something special in some script or markup context. The text has to survive
  // being carried inside the script and come back unchanged as styleText.
  const std::string tricky_css =
      "\nhtml[data-helmwise-theme=\"art-wukong\"] { content: \"a\\\\b\" !important; }\r\n"
      "</style><script>throw 1</script>\u2028${x}`";
  // The length is given because the data holds a NUL after RIFF, where a plain literal would stop.
  // The 14 bytes are the 13 written characters and the literal's own terminator. Bytes above 0x7f
  // would come out changed if the script treated the decoded picture as text.
  const std::string first_image =
      appearance::image_data_url("image/webp", std::string("RIFF\0\x01\xff\xfe WEBP", 14));
  const std::string second_image = appearance::image_data_url("image/jpeg", "\xff\xd8\xff\xe0");
  // No media type stands before ";base64", so the script has to settle on a type by itself.
  const std::string untyped_image = "data:;base64,AAEC";
  // The same "focus" entry comes twice so that the second run starts with no picture set. The
  // broken one comes last, where the key left by "focus" shows how far its script got.
  const std::vector<ThemeInjection> injections = {
      {"art-wukong", tricky_css, first_image}, {"art-firefly", "a {}", second_image},
      {"custom", "b {}", untyped_image},       {"focus", "c {}", std::nullopt},
      {"focus", "c {}", std::nullopt},         {"art-bad", "d {}", "data:image/png;base64,@@@"},
  };
  Json steps = Json::array();
  for (const ThemeInjection& injection : injections) {
    // These steps have no bodyText, so the runner leaves the document's body and readyState as
    // they are.
    steps.push_back({{"script", build_theme_page_script(injection)}});
  }
  const std::string long_text(21, 'x');
  // Each probe pairs the body's text with a readyState. The setup sentence mixes upper and lower
  // case and must still be recognised. A null text gives a page without a body, which has to count
  // as length 0 and not throw.
  const std::vector<std::pair<Json, std::string>> probes = {
      {long_text, "complete"},
      {"Please FINISH windows SETUP first", "complete"},
      {"twenty chars exactly", "interactive"},
      {nullptr, "loading"},
  };
  for (const auto& [text, state] : probes) {
    // The presence of bodyText makes the runner set the body and readyState before it evaluates
    // the probe.
    steps.push_back(
        {{"script", READINESS_PROBE_EXPRESSION}, {"bodyText", text}, {"readyState", state}});
  }

  test::TempHome home;
  const auto runner = home.root() / "runner.js";
  const auto steps_file = home.root() / "steps.json";
  test::write_text(runner, kRunner);
  // The scripts travel in a file, so no command line has to quote them. dump() throws on text that
  // is not valid UTF-8; the pictures pass because they are base64 here.
  test::write_text(steps_file, steps.dump());
  const auto run = os::run_captured({node->string(), {runner.string(), steps_file.string()}},
                                    std::chrono::seconds(60), 1 << 20);
  // An error in a page script, a syntax error included, is caught by the runner and reported in
  // that step's result. A bad exit therefore means that the runner itself failed.
  ASSERT_TRUE(run.status && run.status->success()) << run.err;
  const Json out = Json::parse(run.out);
  // Indexing a const Json array past its end is undefined, so the equal size must hold before any
  // index below is used.
  ASSERT_EQ(out.size(), steps.size()) << run.out;

  // With a picture: the style element, the key, the blob of the exact bytes
  // and the custom property pointing at it.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Json& step = out[i];
    // True is the script's own confirmation, the value of its last expression as eval returns it.
    EXPECT_EQ(step["value"], true) << step.dump();
    EXPECT_TRUE(step["error"].is_null()) << step["error"];
    // Still one on the second and third picture: the script has to reuse the element it finds and
    // not append another.
    EXPECT_EQ(step["styles"], 1);
    EXPECT_EQ(step["styleTag"], "style");
    EXPECT_EQ(step["styleText"], injections[i].css);
    EXPECT_EQ(step["theme"], injections[i].key);
    // A null blobUrl makes this conversion throw, which fails the test.
    const std::string url = step["blobUrl"];
    EXPECT_EQ(url.rfind("blob:", 0), 0u);
    EXPECT_EQ(step["art"], "url(\"" + url + "\")");
    // The runner encodes the blob's bytes again, so equal base64 means equal bytes. The optional
    // may be dereferenced because the first three entries have a picture.
    EXPECT_EQ(step["blobBase64"], base64_of(*injections[i].imageDataUrl));
  }
  EXPECT_EQ(out[0]["blobType"], "image/webp");
  EXPECT_EQ(out[1]["blobType"], "image/jpeg");
  EXPECT_EQ(out[2]["blobType"], "application/octet-stream");
  // Each new picture releases the one before.
  EXPECT_EQ(out[0]["revoked"], Json::array());
  EXPECT_EQ(out[1]["revoked"], Json::array({out[0]["blobUrl"]}));
  EXPECT_EQ(out[2]["revoked"], Json::array({out[0]["blobUrl"], out[1]["blobUrl"]}));

  // Without a picture: the last one is released and both names are gone;
  // a second run finds nothing to release.
  const Json revoked_all = Json::array({out[0]["blobUrl"], out[1]["blobUrl"], out[2]["blobUrl"]});
  for (std::size_t i = 3; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i]["value"], true) << out[i].dump();
    EXPECT_EQ(out[i]["styles"], 1);
    EXPECT_EQ(out[i]["styleText"], "c {}");
    EXPECT_EQ(out[i]["theme"], "focus");
    EXPECT_TRUE(out[i]["art"].is_null());
    // The runner asks with "in", so the name has to be deleted; setting it to undefined would
    // still count as present.
    EXPECT_EQ(out[i]["hasBlobUrl"], false);
    EXPECT_EQ(out[i]["revoked"], revoked_all);
  }

  // Base64 that atob refuses makes the script throw: no confirmation.
  EXPECT_FALSE(out[5]["error"].is_null()) << out[5].dump();
  // The key is still that of the step before, so the script throws before it sets its own.
  EXPECT_EQ(out[5]["theme"], "focus");

  // A braced list of pairs that each start with a string becomes a JSON object, so these compare
  // with the probe's result as a whole. The lengths are counted from the texts above: 21, 33, 20
  // and 0 without a body.
  const std::vector<Json> expected_probes = {
      {{"pending", false}, {"readyState", "complete"}, {"textLength", 21}},
      {{"pending", true}, {"readyState", "complete"}, {"textLength", 33}},
      {{"pending", false}, {"readyState", "interactive"}, {"textLength", 20}},
      {{"pending", false}, {"readyState", "loading"}, {"textLength", 0}},
  };
  for (std::size_t i = 0; i < expected_probes.size(); ++i) {
    // The probes follow the six injections, so i = 0 reads out[6].
    const Json& step = out[injections.size() + i];
    EXPECT_TRUE(step["error"].is_null()) << step["error"];
    EXPECT_EQ(step["value"], expected_probes[i]);
    // The setup screen may look loaded too; the pending test comes first.
    EXPECT_EQ(probe_value_is_ready(step["value"]), i <= 1);
    EXPECT_EQ(probe_value_is_pending(step["value"]), i == 1);
  }
}

}  // namespace
}  // namespace helmwise
