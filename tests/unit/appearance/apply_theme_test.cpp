#include "appearance/apply_theme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "appearance/failure_texts.h"
#include "appearance/saved_look.h"
#include "appearance/theme_id.h"
#include "appearance/theme_pack.h"
#include "codex_app/codex_process.h"
#include "codex_app/devtools_launch.h"
#include "codex_app/failure_texts.h"
#include "common/failure_texts.h"
#include "helmwise/build_config.h"
#include "support/devtools_ports_turn.h"
#include "support/fake_theme_service.h"
#include "support/held_port.h"
#include "support/loopback_server.h"
#include "support/standins.h"
#include "support/temp_home.h"
#include "support/zip_writer.h"
#include "theme_image_fixtures.h"

namespace helmwise::appearance {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::milliseconds;

// Sleeps take no time but move the steady clock on, so a wait for pages
// gives up at once; each pause is recorded with the calls seen by then.
class VirtualClock final : public os::Clock {
 public:
  explicit VirtualClock(const test::Standins& standins) : standins_(standins) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  // Time moves only through sleep_for, so a loop that waits for a deadline on this clock ends
  // after enough sleeps, and would not end if it polled without sleeping.
  std::chrono::steady_clock::time_point steady_now() const override { return start_ + elapsed_; }
  void sleep_for(std::chrono::nanoseconds d) const override {
    elapsed_ += d;
    const auto ms = std::chrono::duration_cast<milliseconds>(d);
    // The count is taken at the moment of the pause, which lets a test place it between two calls:
    // (700 ms, 2) means that two programs had been run by then, the evidence check and the stop. A
    // different pause of exactly 400 ms would be left out too.
    if (ms != milliseconds(400)) pauses.emplace_back(ms, standins_.calls().size());
  }
  // The pauses other than the page wait's retries.
  mutable std::vector<std::pair<milliseconds, std::size_t>> pauses;

 private:
  const test::Standins& standins_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Mutable because sleep_for is const in the clock interface.
  mutable std::chrono::nanoseconds elapsed_{0};
};

class ApplyTheme : public ::testing::Test {
 protected:
  // The body runs after the members are built, so each test starts with the trusted package in
  // place unless it sets another scenario.
  ApplyTheme() { scenario({}); }

  fs::path state() const { return home_.local_app_data() / "Helmwise" / "runtime"; }
  fs::path state_file() const { return state() / "appearance.json"; }

  // The trusted package with one running Codex process; `powershell`
  // answers by script kind on top of the evidence.
  void scenario(Json powershell) {
    // Written after the caller's answers, so an "evidence" entry passed in is replaced by the
    // trusted one. A test that needs other evidence has to call set_scenario itself.
    powershell["evidence"] = test::evidence_response(test::trusted_evidence(exe_));
    standins_.set_scenario(
        {{"powershell.exe", powershell},
         {"processes", {{{"pid", 7}, {"name", "ChatGPT.exe"}, {"path", exe_.string()}}}}});
  }
  // Port 9340 and the firefly preset differ from what a successful official save writes (port
  // 9335, "official"), so the old file cannot be mistaken for a new one.
  void save_previous() {
    test::write_text(state_file(),
                     "{\n  \"version\": \"0.9.0\",\n  \"selectedTheme\": "
                     "\"preset:firefly\",\n  \"port\": 9340,\n  \"appliedAt\": "
                     "\"1\"\n}\n");
  }
  // Names a call by its script kind if it has one, else by its program, so PowerShell runs show as
  // "stop" or "activate" and Explorer as "explorer.exe". The fallback is evaluated for each call,
  // so every record must hold "program".
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const Json& call : standins_.calls())
      out.push_back(call.value("kind", call["program"].get<std::string>()));
    return out;
  }
  // Explorer is not waited for, so its record appears a moment later.
  std::size_t explorer_calls() const {
    // Real sleeps, up to 100 times 10 ms. A test that expects no Explorer call therefore spends
    // the full second here, and one that expects a call should ask this before order(), which does
    // not wait.
    for (int i = 0; i < 100; ++i) {
      if (!standins_.calls_of("explorer.exe").empty()) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return standins_.calls_of("explorer.exe").size();
  }
  AppearanceState saved() const {
    // A failed read is reported but does not stop the test; the caller then compares against a
    // default state.
    auto read = read_appearance_state(state());
    EXPECT_TRUE(read.ok()) << read.error();
    return read.ok() ? *read : AppearanceState{};
  }

  test::DevtoolsPortsTurn turn_;  // first: taken before, let go after all the rest
  // The order of these members matters: standins_ and exe_ are initialised from home_, and clock_
  // from standins_.
  test::TempHome home_;
  test::Standins standins_{home_};
  fs::path exe_ = test::make_codex_executable(home_.root());
  VirtualClock clock_{standins_};
};

// There are two stages of refusal. An id of no supported form is turned down before any program
// runs; one of a supported form whose look cannot be used is turned down after the package check
// but still before the stop.
TEST_F(ApplyTheme, RefusesBeforeTouchingCodex) {
  struct Case {
    std::string theme;
    std::string text;
    // True when the package check is expected to run, which adds exactly one call.
    bool detects;
  };
  const Case cases[] = {
      {"Official", kThemeUnsupported, false},
      {"", kThemeUnsupported, false},
      {"preset", kThemeUnsupported, false},
      {" focus", kThemeUnsupported, false},
      {"preset:", kUnknownPreset, true},
      {"preset:nope", kUnknownPreset, true},
      {"gallery:ver_AB", std::string(kInvalidThemeVersionId), true},
      {"gallery:../x", std::string(kInvalidThemeVersionId), true},
      {"custom", kNoCustomBackground, true},
  };
  save_previous();
  const std::string before = test::read_text(state_file());
  for (const Case& c : cases) {
    // The log grows over the cases, so each one is measured from its own starting count.
    const std::size_t calls = standins_.calls().size();
    auto applied = apply_theme(c.theme, true, clock_);
    ASSERT_FALSE(applied.ok()) << c.theme;
    EXPECT_EQ(applied.error(), c.text) << c.theme;
    EXPECT_EQ(standins_.calls().size(), calls + (c.detects ? 1 : 0)) << c.theme;
  }
  EXPECT_EQ(test::read_text(state_file()), before);
  EXPECT_TRUE(standins_.calls_of("powershell.exe", "stop").empty());
  EXPECT_TRUE(clock_.pauses.empty());
}

TEST_F(ApplyTheme, AMissingGalleryThemeIsNotDownloadedWhenThatIsNotAllowed) {
  test::LoopbackServer gallery;
  // The false argument forbids the download. The server is there only to show that no request
  // reaches it.
  auto applied = apply_theme("gallery:ver_abcdef123456", false, clock_, gallery.url());
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), std::string(kThemeFilesMissing));
  EXPECT_EQ(gallery.request_count(), 0u);
  EXPECT_TRUE(standins_.calls_of("powershell.exe", "stop").empty());
}

TEST_F(ApplyTheme, NeedsTheInstalledPackageForEveryLook) {
  // The two reasons to refuse are a check that prints nothing and a package with a "Developer"
  // signature. The lambda is called on the spot to change one field of the trusted evidence.
  for (const Json& evidence : {Json{{"stdout", ""}}, [&] {
                                 Json e = test::trusted_evidence(exe_);
                                 e["signatureKind"] = "Developer";
                                 return test::evidence_response(e);
                               }()}) {
    // Set directly, because scenario() would put the trusted evidence back.
    standins_.set_scenario({{"powershell.exe", {{"evidence", evidence}}}});
    for (const char* theme : {"official", "focus"}) {
      auto applied = apply_theme(theme, true, clock_);
      ASSERT_FALSE(applied.ok());
      EXPECT_EQ(applied.error(), kInstallCodexFirst);
    }
  }
  // Two kinds of evidence times two looks gives four calls, so each attempt ended right after its
  // package check.
  EXPECT_EQ(order(), std::vector<std::string>(4, "evidence"));
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(ApplyTheme, TheOfficialLookStopsSavesThenLaunchesTheNormalWay) {
  save_previous();
  auto applied = apply_theme("official", true, clock_);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(applied->selectedTheme, "official");
  EXPECT_EQ(applied->message, "当前使用 Codex 官方外观");
  // Asked before order(), since it waits for the late Explorer record that order() would otherwise
  // miss.
  EXPECT_EQ(explorer_calls(), 1u);
  EXPECT_EQ(order(), (std::vector<std::string>{"evidence", "stop", "evidence", "explorer.exe"}));
  ASSERT_FALSE(standins_.calls_of("powershell.exe", "stop").empty());
  EXPECT_EQ(standins_.calls_of("powershell.exe", "stop")[0]["stopped"], Json::array({7}));
  ASSERT_EQ(clock_.pauses.size(), 1u);
  // Two calls had been made, so the pause lies between the stop and the second package check.
  EXPECT_EQ(clock_.pauses[0], std::pair(milliseconds(700), std::size_t{2}));
  const AppearanceState state = saved();
  EXPECT_EQ(state.selectedTheme, "official");
  // The saved file held 9340, so this value shows that the port was written anew and not carried
  // over.
  EXPECT_EQ(state.port, 9335);
  EXPECT_EQ(state.version, build::kVersion);
}

TEST_F(ApplyTheme, TheOfficialLookLaunchesNothingWhenItCannotSave) {
  fs::create_directories(state_file());  // a folder where the file goes
  auto applied = apply_theme("official", true, clock_);
  ASSERT_FALSE(applied.ok());
  EXPECT_TRUE(applied.error().starts_with(kAppearanceStateSaveFailed)) << applied.error();
  // Explorer's record comes late, so its absence means something only after a short real wait.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(standins_.calls_of("explorer.exe").empty());
  // The save comes after the stop, so a save that fails finds Codex already closed.
  EXPECT_EQ(standins_.calls_of("powershell.exe", "stop").size(), 1u);
}

TEST_F(ApplyTheme, AFailedStopLeavesEverythingAsItWas) {
  save_previous();
  const std::string before = test::read_text(state_file());
  // The failing script prints "denied" and exits with 1; the error is expected to be the program
  // name, the fixed text and that output joined together.
  scenario({{"stop", {{"stdout", "denied"}, {"exit", 1}}}});
  for (const char* theme : {"official", "preset:wukong"}) {
    auto applied = apply_theme(theme, true, clock_);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error(), "powershell.exe" + std::string(kProgramFailed) + "denied");
  }
  EXPECT_EQ(test::read_text(state_file()), before);
  EXPECT_TRUE(standins_.calls_of("powershell.exe", "activate").empty());
  // The pause follows a stop that succeeded, so none is recorded here.
  EXPECT_TRUE(clock_.pauses.empty());
}

// Nothing answers on the DevTools port: the wait gives up and the normal
// start is restored, whatever it achieves.
TEST_F(ApplyTheme, AThemedStartThatFindsNoPagesFallsBackToTheOfficialLaunch) {
  save_previous();
  scenario({{"activate", {{"stdout", "4242\r\n"}}}});
  // Predicts the port that apply_theme will pick. The two picks agree only as long as the same
  // ports stay free in between.
  const auto expected_port = pick_debug_port();
  ASSERT_TRUE(expected_port.ok());
  auto applied = apply_theme("preset:wukong", true, clock_);
  ASSERT_FALSE(applied.ok());
  EXPECT_TRUE(applied.error().starts_with(std::string(kThemedStartFailed) + kCodexPagesNotReached))
      << applied.error();
  EXPECT_EQ(explorer_calls(), 1u);
  // The second stop closes what the themed start left running; the evidence and Explorer calls
  // after it are the official launch.
  EXPECT_EQ(order(), (std::vector<std::string>{"evidence", "stop", "activate", "stop", "evidence",
                                               "explorer.exe"}));
  const auto activate = standins_.calls_of("powershell.exe", "activate");
  ASSERT_FALSE(activate.empty());
  EXPECT_NE(
      activate[0]["args"].dump().find("--remote-debugging-port=" + std::to_string(*expected_port)),
      std::string::npos);
  ASSERT_EQ(clock_.pauses.size(), 2u);
  EXPECT_EQ(clock_.pauses[0], std::pair(milliseconds(700), std::size_t{2}));
  // Four calls had been made, so this pause follows the cleaning stop and precedes the official
  // launch. The 400 ms retries of the page wait are not in the list.
  EXPECT_EQ(clock_.pauses[1], std::pair(milliseconds(500), std::size_t{4}));
  const AppearanceState state = saved();
  // The fallback also saves its own choice, so neither the failed theme nor the earlier one
  // remains selected.
  EXPECT_EQ(state.selectedTheme, "official");
  EXPECT_EQ(state.port, 9335);
}

// With the whole DevTools range taken there is nothing to relaunch on: Codex
// stays closed and the previous choice stays on disk.
TEST_F(ApplyTheme, WithEveryDebugPortInUseCodexStaysClosedAndTheChoiceIsKept) {
  save_previous();
  const std::string before = test::read_text(state_file());
  std::vector<std::unique_ptr<test::HeldPort>> taken;
  // Both ends of the range are held, and the ports stay taken until the vector goes at the end of
  // the test.
  for (unsigned p = kFirstDebugPort; p <= kLastDebugPort; ++p)
    taken.push_back(std::make_unique<test::HeldPort>(static_cast<std::uint16_t>(p)));
  auto applied = apply_theme("focus", true, clock_);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), kNoDebugPort);
  // The port is looked for only after the stop, and running out of ports does not lead to the
  // official launch as a failed start does.
  EXPECT_EQ(order(), (std::vector<std::string>{"evidence", "stop"}));
  EXPECT_EQ(explorer_calls(), 0u);
  EXPECT_EQ(test::read_text(state_file()), before);
}

TEST_F(ApplyTheme, AFailedActivationIsCleanedAndFallsBack) {
  scenario({{"activate", {{"stderr", "Transport(Transport refused)"}, {"exit", 1}}}});
  auto applied = apply_theme("focus", true, clock_);
  ASSERT_FALSE(applied.ok());
  // The leading "Transport(" of the script's error output is expected in the message as "连接错误(",
  // so the doubled English prefix must not survive.
  EXPECT_EQ(applied.error().find("Transport(Transport"), std::string::npos) << applied.error();
  EXPECT_TRUE(applied.error().starts_with(std::string(kThemedStartFailed) + "powershell.exe" +
                                          std::string(kProgramFailed) + "连接错误("))
      << applied.error();
  EXPECT_EQ(explorer_calls(), 1u);
  EXPECT_EQ(saved().selectedTheme, "official");
}

TEST_F(ApplyTheme, AGalleryThemeIsDownloadedBeforeCodexIsStopped) {
  test::FakeThemeService service;
  const std::string version = "ver_sea00001";
  service.publish(version, test::ZipWriter()
                               .add("theme.json", R"({"name":"Sea","image":"background.png"})")
                               .add("background.png", test_images::png(4, 3))
                               .bytes());
  scenario({{"activate", {{"stdout", "4242"}}}});
  auto applied = apply_theme("gallery:" + version, true, clock_, service.base());
  ASSERT_FALSE(applied.ok());
  EXPECT_TRUE(applied.error().starts_with(kThemedStartFailed)) << applied.error();
  EXPECT_EQ(service.request_count(), 2u);
  // The installed theme stays on disk even though the start that followed it failed.
  EXPECT_TRUE(fs::exists(state() / "themes" / "gallery" / version / "meta.json"));
  EXPECT_EQ(order().front(), "evidence");
  EXPECT_EQ(standins_.calls_of("powershell.exe", "activate").size(), 1u);

  // Once installed, the relaunch in the saved look needs no service.
  const std::size_t requests = service.request_count();
  // Downloads are now forbidden. Reaching kThemedStartFailed instead of kThemeFilesMissing shows
  // that the files were found on disk.
  auto again = apply_theme("gallery:" + version, false, clock_, service.base());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().starts_with(kThemedStartFailed)) << again.error();
  EXPECT_EQ(service.request_count(), requests);
}

// A clock whose first pause (the one right after the stop) runs `hook` on
// the caller's thread; every pause takes no time.
class PauseHookClock final : public os::Clock {
 public:
  explicit PauseHookClock(std::function<void()> hook) : hook_(std::move(hook)) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override { return start_ + elapsed_; }
  void sleep_for(std::chrono::nanoseconds d) const override {
    elapsed_ += d;
    // The hook is taken out before it runs, so a later pause, or one made from within the hook,
    // does not run it again.
    if (auto hook = std::exchange(hook_, nullptr)) hook();
  }

 private:
  mutable std::function<void()> hook_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::chrono::nanoseconds elapsed_{0};
};

// Two stop-and-relaunch sequences at once: while the first pauses between
// its stop and its relaunch it holds the launch lock, and the second, begun
// meanwhile (its package check ran), waits for the whole first sequence
// before it stops anything.
TEST_F(ApplyTheme, AStopAndRelaunchIsNeverInterleavedWithAnother) {
  struct Case {
    const char* name;
    // How it ends does not matter here (the themed start finds no pages and
    // falls back); only the order of what it runs.
    std::function<void(const os::Clock&)> first;
    // A themed look stops twice, once at the start and once to clean up after finding no pages;
    // the other two stop once.
    int stops;  // the first sequence's own
  } cases[] = {
      {"a themed look", [](const os::Clock& c) { (void)apply_theme("focus", true, c); }, 2},
      {"the official look", [](const os::Clock& c) { (void)apply_theme("official", true, c); }, 1},
      {"the restart button", [](const os::Clock& c) { (void)restart_codex_app(c); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario({});
    // Clears the record of the case before, so the counts below belong to this case alone.
    fs::remove(standins_.dir() / "calls.jsonl");
    auto evidence_calls = [&] { return standins_.calls_of("powershell.exe", "evidence").size(); };
    std::thread second;
    Result<AppearanceStatus> second_result = failure("not run");
    bool lock_free_during_pause = true;
    PauseHookClock first_clock([&] {
      // No one else may take the lock now, before the relaunch.
      lock_free_during_pause = std::async(std::launch::async, [] {
                                 if (!codex_launch_lock().try_lock()) return false;
                                 codex_launch_lock().unlock();
                                 return true;
                               }).get();
      const std::size_t before = evidence_calls();
      second = std::thread([&] { second_result = apply_theme("official", true, clock_); });
      // Holds the first sequence in its pause until the second has made its package check, for at
      // most 3000 times 10 ms. Without this the second might begin only after the first had ended,
      // and the test would show nothing.
      for (int i = 0; i < 3000 && evidence_calls() == before; ++i)
        std::this_thread::sleep_for(milliseconds(10));
      // A failure here leaves only the lambda; the first sequence carries on and the thread is
      // still joined below.
      ASSERT_GT(evidence_calls(), before);
    });
    c.first(first_clock);
    ASSERT_TRUE(second.joinable());
    // Joined before second_result is read, since the other thread writes it.
    second.join();
    EXPECT_FALSE(lock_free_during_pause);
    EXPECT_TRUE(second_result.ok()) << second_result.error();
    // The second sequence's stop and launch check come after everything the
    // first one ran.
    std::vector<std::string> kinds;
    // Only PowerShell calls are taken, because Explorer's late records could land at the tail.
    // With the official look first, the list is evidence, stop, evidence (the second sequence's
    // check), evidence, stop, evidence: the last two belong to the second sequence and one stop
    // precedes them.
    for (const Json& call : standins_.calls_of("powershell.exe")) kinds.push_back(call["kind"]);
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
              (std::vector<std::string>{"stop", "evidence"}))
        << testing::PrintToString(kinds);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end() - 2, "stop"), c.stops)
        << testing::PrintToString(kinds);
  }
}

TEST_F(ApplyTheme, OnTheCliRoadOnlyTheOfficialLookIsSavedAndNothingStarts) {
  const fs::path bin = test::use_codex_cli_road(home_);
  test::codex_cli_script(bin / "codex");
  // A terminal that would record being opened.
  test::codex_cli_script(bin / "x-terminal-emulator",
                         "touch '" + (bin / "opened").string() + "'\n");
  save_previous();
  const std::string before = test::read_text(state_file());
  // "custom" gets the same answer as the others and not kNoCustomBackground, so the kind of
  // installation is judged before the look itself is resolved.
  for (const char* theme : {"focus", "custom", "preset:wukong", "gallery:ver_abcdef123456"}) {
    auto applied = apply_theme(theme, true, clock_);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error(), kThemeNeedsDesktopApp);
  }
  EXPECT_EQ(test::read_text(state_file()), before);

  auto applied = apply_theme("official", true, clock_);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(applied->selectedTheme, "official");
  EXPECT_EQ(saved().selectedTheme, "official");
  // A terminal might be started without being waited for, so its marker file gets time to appear.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(fs::exists(bin / "opened"));
  // Not even the package check ran.
  EXPECT_TRUE(standins_.calls().empty());
}

}  // namespace
}  // namespace helmwise::appearance
