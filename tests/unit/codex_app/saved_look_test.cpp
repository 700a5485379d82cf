#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "appearance/failure_texts.h"
#include "appearance/saved_look.h"
#include "appearance/theme_pack.h"
#include "codex_app/codex_process.h"
#include "codex_app/failure_texts.h"
#include "support/devtools_ports_turn.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::milliseconds;

// Sleeps take no time but move the steady clock on, so the themed road's
// wait for pages gives up at once.
class VirtualClock final : public os::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override { return start_ + elapsed_; }
  void sleep_for(std::chrono::nanoseconds d) const override { elapsed_ += d; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Mutable because sleep_for() is const, yet has to move the time that steady_now() gives.
  mutable std::chrono::nanoseconds elapsed_{0};
};

class SavedLook : public ::testing::Test {
 protected:
  // The body runs after the members are built, so exe_ is already there to serve as both the
  // verified program and the running process.
  SavedLook() {
    standins_.set_scenario(
        {{"powershell.exe",
          {{"evidence", test::evidence_response(test::trusted_evidence(exe_))},
           {"activate", {{"stdout", "4242"}}}}},
         {"processes", {{{"pid", 7}, {"name", "ChatGPT.exe"}, {"path", exe_.string()}}}}});
  }
  // The theme goes into the JSON unescaped, so it must hold no quote or backslash.
  void save(const std::string& theme) {
    test::write_text(home_.local_app_data() / "Helmwise" / "runtime" / "appearance.json",
                     "{\"version\":\"0.9.16\",\"selectedTheme\":\"" + theme +
                         "\",\"port\":9336,\"appliedAt\":\"1\"}");
  }
  // A record goes by its kind if it has one, as in "evidence", else by its program, as in
  // "explorer.exe".
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const Json& call : standins_.calls())
      out.push_back(call.value("kind", call["program"].get<std::string>()));
    return out;
  }
  // Explorer is not waited for, so its record appears a moment later.
  std::vector<std::string> settled_order() const {
    // Gives up after about a second (100 times 10 ms); the caller's comparison then shows what is
    // lacking.
    for (int i = 0; i < 100 && standins_.calls_of("explorer.exe").empty(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    return order();
  }

  test::DevtoolsPortsTurn turn_;  // first: taken before, let go after all the rest
  test::TempHome home_;
  test::Standins standins_{home_};
  fs::path exe_ = test::make_codex_executable(home_.root());
};

TEST_F(SavedLook, AnythingButAThemedLookLaunchesTheOfficialWay) {
  std::size_t launches = 0;
  auto launches_officially = [&](const std::string& label) {
    ASSERT_TRUE(launch_codex_app().ok()) << label;
    ++launches;
    for (int i = 0; i < 200 && standins_.calls_of("explorer.exe").size() < launches; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(standins_.calls_of("explorer.exe").size(), launches) << label;
    EXPECT_EQ(standins_.calls_of("powershell.exe", "evidence").size(), launches) << label;
  };
  // Near misses: a bare "preset" or "gallery" names no theme, and "Focus" differs from "focus" in
  // letter case.
  for (const char* theme : {"official", "preset", "gallery", "Focus", "sepia"}) {
    save(theme);
    launches_officially(theme);
  }
  // A state that does not read counts as none.
  test::write_text(home_.local_app_data() / "Helmwise" / "runtime" / "appearance.json",
                   "{\"selectedTheme\":\"focus\"}");
  // The text names focus, but without version, port and appliedAt, so the theme must not be taken
  // from it.
  launches_officially("unreadable");
  EXPECT_TRUE(standins_.calls_of("powershell.exe", "stop").empty());
}

TEST_F(SavedLook, AGalleryThemeWhoseFilesAreGoneIsNotDownloaded) {
  save("gallery:ver_abcdef123456");
  auto launched = launch_codex_app();
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), std::string(appearance::kThemeFilesMissing));
  // The lone evidence call shows that the failure comes before the running app is stopped.
  EXPECT_EQ(order(), std::vector<std::string>{"evidence"});
}

TEST_F(SavedLook, ARestartRelaunchesTheSavedThemeAndFallsBackWhenItFails) {
  save("preset:wukong");
  VirtualClock clock;
  auto restarted = restart_codex_app(clock);
  ASSERT_FALSE(restarted.ok());
  EXPECT_TRUE(restarted.error().starts_with(appearance::kThemedStartFailed +
                                            std::string(kCodexPagesNotReached)))
      << restarted.error();
  // The activate is the themed start. Once its pages stay away, the app is stopped again and
  // explorer.exe opens it unthemed; the restart still reports the failure.
  EXPECT_EQ(settled_order(),
            (std::vector<std::string>{"evidence", "stop", "evidence", "stop", "activate", "stop",
                                      "evidence", "explorer.exe"}));
}

TEST_F(SavedLook, OnTheCliRoadASavedThemeOpensTheCliTheOfficialWay) {
  const fs::path bin = test::use_codex_cli_road(home_);
  test::codex_cli_script(bin / "codex");
  const fs::path opened = home_.root() / "opened";
  test::codex_cli_script(bin / "x-terminal-emulator", "touch '" + opened.string() + "'\n");
  save("focus");
  auto launched = launch_codex_app();
  ASSERT_TRUE(launched.ok()) << launched.error();
  for (int i = 0; i < 200 && !fs::exists(opened); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(fs::exists(opened));
}

}  // namespace
}  // namespace helmwise
