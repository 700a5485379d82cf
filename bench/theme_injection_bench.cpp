// The time from the start of inject_theme to a confirmed page, against a
// page of the local headless Chromium reached through the DevTools relay:
// the owner check (the stand-in powershell.exe), one readiness probe on an
// already loaded page and the injection, for the wukong preset with its
// picture and for the focus theme without one.
//
//   theme_injection_bench [--benchmark_* options]

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "appearance/presets.h"
#include "appearance/theme_css.h"
#include "appearance/theme_id.h"
#include "appearance/theme_image.h"
#include "codex_app/theme_injection.h"
#include "common/powershell.h"
#include "support/devtools_relay.h"
#include "support/headless_chromium.h"
#include "support/loopback_server.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace {
using namespace helmwise;

// The wukong preset with its real sheet and picture, or the focus theme.
appearance::ThemeInjection bench_theme(bool with_picture) {
  if (!with_picture) return {"focus", std::string(appearance::focus_theme_css()), std::nullopt};
  const appearance::PresetArt* wukong = appearance::find_preset_art("wukong");
  appearance::ArtThemeMeta meta;
  meta.appearance = std::string(wukong->appearance);
  meta.focusX = wukong->focusX;
  meta.focusY = wukong->focusY;
  meta.colors = appearance::preset_art_colors(*wukong);
  meta.mime = std::string(wukong->mime);
  return {"art-wukong", appearance::build_art_theme_css("art-wukong", meta),
          appearance::image_data_url(wukong->mime, wukong->image)};
}

void BM_InjectTheme(benchmark::State& state) {
  if (!std::filesystem::exists(test::kDebianChromium)) {
    state.SkipWithError("no /usr/bin/chromium");
    return;
  }
  test::TempHome home;
  test::Standins standins(home);
  standins.set_scenario({{"powershell.exe", {{"listener", {{"stdout", "OK\r\n"}}}}}});
  OfficialAppEvidence evidence;
  evidence.executablePath = R"(C:\Program Files\WindowsApps\OpenAI.Codex\app\ChatGPT.exe)";

  test::LoopbackServer site;
  site.on(
      "GET", "/",
      test::with_body(200, {{"Content-Type", "text/html; charset=utf-8"}}, test::kCodexLikePage));
  test::HeadlessChromium chromium(site.url() + "/", home.root() / "chromium-profile");
  const auto devtools_port = chromium.wait_ready();
  if (!devtools_port) {
    state.SkipWithError(chromium.start_error().c_str());
    return;
  }
  test::DevToolsRelay relay(*devtools_port);
  auto pages = wait_for_codex_page_targets(relay.port());
  if (!pages) {
    state.SkipWithError(pages.error().c_str());
    return;
  }
  const appearance::ThemeInjection theme = bench_theme(state.range(0) != 0);
  // The first run waits for the fresh page to finish loading and for the
  // browser's first script compilation; that is not the steady figure.
  if (auto warm_up = inject_theme(relay.port(), evidence, theme, *pages); !warm_up) {
    state.SkipWithError(warm_up.error().c_str());
    return;
  }
  const auto calls = standins.dir() / "calls.jsonl";
  for (auto _ : state) {
    // The stand-in reads its whole call record on every start; keep it short
    // so the figure does not grow with the iteration count.
    state.PauseTiming();
    std::filesystem::remove(calls);
    state.ResumeTiming();
    auto injected = inject_theme(relay.port(), evidence, theme, *pages);
    if (!injected) {
      state.SkipWithError(injected.error().c_str());
      return;
    }
  }
  state.SetLabel(state.range(0) != 0 ? "wukong, " + std::to_string(theme.imageDataUrl->size()) +
                                           " bytes of data URL"
                                     : "focus, no picture");
}
BENCHMARK(BM_InjectTheme)
    ->ArgName("picture")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

// The owner check alone (one start of the stand-in powershell.exe), the
// share of the figure above that is not the browser's.
void BM_PortOwnerCheck(benchmark::State& state) {
  test::TempHome home;
  test::Standins standins(home);
  standins.set_scenario({{"powershell.exe", {{"listener", {{"stdout", "OK\r\n"}}}}}});
  const std::string script = build_port_owner_check_script(R"(C:\Codex\ChatGPT.exe)", 9335);
  const auto calls = standins.dir() / "calls.jsonl";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(calls);
    state.ResumeTiming();
    auto run =
        run_powershell(kPowershellProgram, {"-NoProfile", "-NonInteractive", "-Command", script},
                       kPortOwnerCheckTimeoutSeconds);
    if (!run) {
      state.SkipWithError(run.error().c_str());
      return;
    }
  }
}
BENCHMARK(BM_PortOwnerCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
