/*
 * Checks how the prepare stage decides whether Codex must be installed, and what it reports, in
 * two table-driven tests. The first scripts the answers of powershell.exe and winget and follows
 * the package road; the second puts a small codex script on PATH and follows the CLI road, where
 * the install command is checked beside the stage. Each case gets a new app, options and clock,
 * while the temporary home and the fake programs last for the whole test. What one case leaves
 * there must therefore be removed before the next runs.
 */
#include "setup_run/prepare_stage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codex_app/failure_texts.h"
#include "codex_app/install_channel.h"
#include "support/recording_app.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Sleeps pass at once, so the re-checks after winget cost no real time.
class InstantClock final : public os::Clock {
 public:
  // Both clocks are read from the same offset, so wall time and steady time move forward together
  // and start at their epochs.
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{} + t_;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point{} + t_;
  }
  void sleep_for(std::chrono::nanoseconds d) const override {
    // Waiting code sees the full delay pass, so a deadline loop still ends. The cast truncates: a
    // sleep under one microsecond would not move the time at all.
    t_ += std::chrono::duration_cast<std::chrono::microseconds>(d);
    std::this_thread::sleep_for(200us);
  }

 private:
  // Mutable because sleep_for is const in the interface yet has to advance the time.
  mutable std::chrono::microseconds t_{0};
};

TEST(StagePrepareCodex, Outcomes) {
  test::TempHome home;
  test::Standins standins(home);
  const auto exe = test::make_codex_executable(home.root());
  const Json trusted = test::evidence_response(test::trusted_evidence(exe));
  // Differs from the trusted evidence in the signature kind alone, so the refusal can only come
  // from that field.
  Json sideloaded = test::trusted_evidence(exe);
  sideloaded["signatureKind"] = "Developer";

  struct Case {
    std::string name;
    bool install_allowed;
    // One object, or an array of answers for successive checks.
    Json evidence;
    Json winget;
    std::string error;  // empty: success
    // In error cases this and the next two fields are placeholders; they are compared only on
    // success.
    StageStatus status;
    std::string summary;
    std::string details;
    // Stays at 1 even when the package shows up late: re-checking must not start a second install.
    std::size_t winget_calls;
  };
  // In the second case the package is missing before winget runs and still missing at the first
  // re-check, and only the third answer is trusted, so the stage has to keep looking. In the fifth
  // it appears once and is then gone, so a single good re-check is not enough for success.
  const std::vector<Case> cases = {
      {"trusted: skipped", true, trusted, Json::object(), "", StageStatus::Skipped,
       "已安装官方 Codex，无需重复安装",
       R"({"detail":"Microsoft Store 官方应用 · 26.1203.1410.0","version":"26.1203.1410.0"})", 0},
      {"missing: installed from the Store", true,
       Json::array({Json::object(), Json::object(), trusted}), Json::object(), "",
       StageStatus::Complete, "官方 Codex 已安装",
       R"({"detail":"Microsoft Store 官方应用 · 26.1203.1410.0",)"
       R"("installer":{"adapter":"winget-store","appSource":"microsoft-store","appTrusted":true,)"
       R"("appVersion":"26.1203.1410.0","productId":"9PLM9XGG6VKS","source":"microsoft-store"},)"
       R"("version":"26.1203.1410.0"})",
       1},
      {"missing, install not allowed",
       false,
       Json::object(),
       Json::object(),
       kCodexNotInstalledYet,
       {},
       "",
       "",
       0},
      {"signed outside the Store",
       true,
       test::evidence_response(sideloaded),
       Json::object(),
       kCodexPackageUntrusted + std::string("检测到 Codex 软件包，但签名类型不是 "
                                            "Microsoft "
                                            "Store，需要修复"),
       {},
       "",
       "",
       0},
      {"gone again right after the install",
       true,
       Json::array({Json::object(), trusted, Json::object()}),
       Json::object(),
       kInstalledButNotDetected,
       {},
       "",
       "",
       1},
      {"winget fails",
       true,
       Json::object(),
       {{"exit", 1}},
       "winget install Codex" + std::string(kInstallerNotCompleted) + "exit code: 1）",
       {},
       "",
       "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call log is on disk and would carry over, so without this the winget count of one case
    // would include earlier ones. Removing a file that does not exist yet is no error.
    std::filesystem::remove(standins.dir() / "calls.jsonl");
    standins.set_scenario({{"winget", c.winget}, {"powershell.exe", {{"evidence", c.evidence}}}});
    test::RecordingApp app;
    SetupOptions options;
    options.installChatgpt = c.install_allowed;
    InstantClock clock;
    auto outcome = stage_prepare_codex(app, options, clock);
    if (c.error.empty()) {
      // Fatal on purpose: the lines below dereference the outcome, which holds no value on
      // failure. It also ends the whole test, so later cases do not run.
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(outcome->status, c.status);
      EXPECT_EQ(outcome->summary, c.summary);
      // Compared as text. The JSON library sorts object keys, so the expected strings list them
      // alphabetically.
      EXPECT_EQ(outcome->details.dump(), c.details);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), c.error);
    }
    EXPECT_EQ(standins.calls_of("winget").size(), c.winget_calls);
    // Only the evidence script and winget are ever started.
    for (const auto& call : standins.calls()) {
      if (call["program"] == "powershell.exe") {
        EXPECT_EQ(call["kind"], "evidence");
      }
    }
  }
}

// Without powershell.exe Codex is the CLI: present, the stage and the install
// command change nothing; missing, both say how to get it and never start
// winget, even one found on PATH; broken, both refuse.
TEST(StagePrepareCodex, OnTheCodexCliRoad) {
  test::TempHome home;
  test::Standins standins(home);
  const auto bin = test::use_codex_cli_road(home);
  // Makes winget available, so that the empty call list at the end shows it was left alone and not
  // merely absent.
  test::Standins::install_copy(bin, "winget");
  const std::string missing(kCodexCliMissingText);

  struct Case {
    std::string name;
    std::string script;  // the `codex` on PATH; empty: none
    bool install_allowed;
    std::string error;  // empty: skipped
  };
  const std::vector<Case> cases = {
      {"present", "echo 'codex-cli 0.177.3'\n", true, ""},
      {"present, install not allowed", "echo 'codex-cli 0.177.3'\n", false, ""},
      {"missing", "", true, missing},
      {"missing, install not allowed", "", false, kCodexNotInstalledYet},
      {"no version", "exit 1\n", true,
       kCodexPackageUntrusted + std::string("检测到 Codex "
                                            "CLI，但版本信息无法读取，"
                                            "需要修复")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the script of the previous case; otherwise the "missing" cases would still find the
    // one from "present".
    std::filesystem::remove(bin / "codex");
    if (!c.script.empty()) test::codex_cli_script(bin / "codex", c.script);
    test::RecordingApp app;
    SetupOptions options;
    options.installChatgpt = c.install_allowed;
    InstantClock clock;
    auto outcome = stage_prepare_codex(app, options, clock);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(outcome->status, StageStatus::Skipped);
      // The CLI is no official package: the summary names what was found.
      EXPECT_EQ(outcome->summary, "已安装 Codex CLI，无需重复安装");
      // The version is the script's output without its name: "codex-cli 0.177.3" gives "0.177.3".
      EXPECT_EQ(outcome->details.dump(), R"({"detail":"Codex CLI · 0.177.3","version":"0.177.3"})");
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), c.error);
    }
    // The install command: the same answer, except that it needs no leave
    // to install.
    auto installed = install_official_codex_if_needed(app, clock);
    if (c.error.empty()) {
      EXPECT_TRUE(installed.ok()) << installed.error();
    } else {
      ASSERT_FALSE(installed.ok());
      // The command takes no options, so it cannot be refused leave to install. Where the stage
      // answers kCodexNotInstalledYet, the command gives the text on how to get the CLI; other
      // errors are the same for both.
      EXPECT_EQ(installed.error(), c.error == kCodexNotInstalledYet ? missing : c.error);
    }
    // Covers the stage and the command, since both used this app.
    EXPECT_TRUE(app.log_lines().empty());
  }
  // The log is not cleared between cases here, so this one check holds for all of them.
  EXPECT_TRUE(standins.calls().empty());
}

}  // namespace
}  // namespace helmwise
