#include "codex_app/codex_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appearance/saved_look.h"
#include "codex_app/failure_texts.h"
#include "common/failure_texts.h"
#include "common/powershell.h"
#include "contracts/guidance.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::Standins;
using test::TempHome;

constexpr const char* kAppsFolderTarget = "shell:AppsFolder\\OpenAI.Codex_2p2nqsd0c76g0!App";

// Records each pause and what the stand-ins had seen when it began.
class PauseClock final : public os::Clock {
 public:
  // The callable runs at the start of each pause, not here, so it has to outlive nothing but the
  // clock and may refer to objects declared before it.
  explicit PauseClock(std::function<std::size_t()> calls_so_far)
      : calls_so_far_(std::move(calls_so_far)) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  // Returns at once, so a restart under test takes no real 900 ms. The count is taken at this
  // moment to show which calls came before the pause.
  void sleep_for(std::chrono::nanoseconds d) const override {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    calls_at_pause.push_back(calls_so_far_());
  }

  // Mutable because sleep_for is const in the clock interface and still has to record.
  mutable std::vector<std::chrono::milliseconds> pauses;
  mutable std::vector<std::size_t> calls_at_pause;

 private:
  std::function<std::size_t()> calls_so_far_;
};

// Explorer is not waited for, so its record appears a moment later.
std::vector<Json> wait_for_explorer(const Standins& standins) {
  // 500 tries of 10 ms give about 5 s. On timeout the result is empty, so callers check the size
  // before they index.
  for (int i = 0; i < 500; ++i) {
    auto calls = standins.calls_of("explorer.exe");
    if (!calls.empty()) return calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

struct CodexHome {
  TempHome home;
  Standins standins{home};
  fs::path exe = test::make_codex_executable(home.root());

  void answer_evidence(const Json& response) {
    standins.set_scenario({{"powershell.exe", {{"evidence", response}}}});
  }
  Json trusted() const { return test::trusted_evidence(exe); }
  // Differs from the trusted evidence in the signature kind alone, which is enough for a launch or
  // restart to be refused.
  Json needing_repair() const {
    Json e = trusted();
    e["signatureKind"] = "Developer";
    return e;
  }
};

// A complete record made by hand, so a test can skip detection, take one field away and see the
// refusal that field causes.
OfficialAppEvidence trusted_record() {
  OfficialAppEvidence e;
  e.state = "installed";
  e.source = "microsoft-store";
  e.installed = true;
  e.trusted = true;
  e.packageFamilyName = "OpenAI.Codex_2p2nqsd0c76g0";
  e.appId = "App";
  e.executablePath = "C:\\Program Files\\WindowsApps\\app\\ChatGPT.exe";
  return e;
}

// How one terminal stand-in was started: the name it was started under, its
// arguments, its process id and its process group.
struct TerminalCall {
  std::string program;
  std::vector<std::string> args;
  long pid = 0;
  long group = 0;
};

// The Codex CLI road: PATH is one folder without powershell.exe, holding only
// the terminals a case puts there. Each terminal is a shell script that
// appends how it was started to one log.
struct CliRoad {
  TempHome home;
  fs::path bin = home.root() / "bin";
  fs::path log = home.root() / "terminals.log";

  // PATH is replaced, not extended, so a terminal installed on the machine running the tests
  // cannot be picked.
  CliRoad() {
    fs::create_directories(bin);
    home.set_env("PATH", bin.string());
  }

  // The default mode lets the owner execute the script; a case that needs a terminal that cannot
  // start changes the mode afterwards.
  void add_script(const std::string& name, const std::string& body,
                  fs::perms mode = fs::perms::owner_all) {
    test::write_text(bin / name, "#!/bin/sh\n" + body);
    fs::permissions(bin / name, mode);
  }
  // Records "call <name> <fields of /proc/self/stat>", one "arg" line per
  // argument, then "end".
  void add_terminal(const std::string& name) {
    // Uses only what the shell has built in, read, printf and echo, because PATH holds no other
    // tools. $$ is the shell's own process id, so the stat line describes the terminal itself. The
    // braces send the whole record through one append to the log.
    add_script(name, "read -r stat < /proc/$$/stat\n{ printf 'call %s %s\\n' '" + name +
                         "' \"$stat\"; printf 'arg %s\\n' \"$@\"; echo end; } >> '" + log.string() +
                         "'\n");
  }
  fs::path add_codex() {
    // Everyone may read and execute it and only the owner may write, as with a normally installed
    // program. The canonical path is returned because the restart test compares it with the path
    // handed to the terminal.
    add_script("codex", "echo 'codex-cli 0.1.0'\n",
               fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                   fs::perms::others_read | fs::perms::others_exec);
    return fs::canonical(bin / "codex");
  }

  // Reads the log back into calls. It may run while a script is still writing, so a last record
  // without its "end" is left out and a later poll picks it up.
  std::vector<TerminalCall> terminal_calls() const {
    std::vector<TerminalCall> calls;
    std::ifstream in(log);
    std::string line;
    bool complete = true;
    while (std::getline(in, line)) {
      if (line.starts_with("call ")) {
        std::istringstream fields(line.substr(5));
        TerminalCall call;
        std::string comm, state;
        long parent = 0;
        fields >> call.program >> call.pid >> comm >> state >> parent >> call.group;
        calls.push_back(std::move(call));
        complete = false;
      } else if (line.starts_with("arg ") && !calls.empty()) {
        // Takes the rest of the line as it stands, so blanks inside an argument are kept.
        calls.back().args.push_back(line.substr(4));
      } else if (line == "end") {
        complete = true;
      }
    }
    // The flag turns false only right after a call was added, so there is always one to remove
    // here.
    if (!complete) calls.pop_back();
    return calls;
  }
  // The terminals start detached, so their records land a moment later.
  std::vector<TerminalCall> wait_for_terminals(std::size_t count) const {
    for (int i = 0; i < 500; ++i) {
      auto calls = terminal_calls();
      if (calls.size() >= count) return calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After about 5 s it returns whatever is there, so a caller's size check shows how many did
    // start.
    return terminal_calls();
  }
};

// The CLI counterpart of the store record: it has no package family name or app id, and its source
// sends it down the terminal road.
OfficialAppEvidence cli_record(const fs::path& codex) {
  OfficialAppEvidence e;
  e.state = "installed";
  e.source = kCodexCliSource;
  e.detail = "Codex CLI · 0.1.0";
  e.version = "0.1.0";
  e.executablePath = codex.string();
  e.installed = true;
  e.trusted = true;
  return e;
}

// A path a shell would split and expand: it must arrive as one argument.
constexpr const char* kAwkwardCodex = "/opt/Codex CLI's $(touch pwned); bin/codex";

TEST(StartCodexInTerminal, OpensTheFirstTerminalFoundWithItsOwnFlag) {
  struct Case {
    std::vector<std::string> on_path;
    std::string terminal;
    std::string flag;
  };
  // Together the cases fix the order of preference: x-terminal-emulator, gnome-terminal, konsole,
  // xfce4-terminal, xterm. The names are listed in another order on purpose: in the first case
  // xterm is added first, yet x-terminal-emulator must open. The flag belongs to the terminal:
  // "--" for gnome-terminal, "-x" for xfce4-terminal, "-e" for the others.
  const std::vector<Case> cases = {
      {{"xterm", "gnome-terminal", "x-terminal-emulator"}, "x-terminal-emulator", "-e"},
      {{"xterm"}, "xterm", "-e"},
      {{"gnome-terminal"}, "gnome-terminal", "--"},
      {{"konsole"}, "konsole", "-e"},
      {{"xfce4-terminal"}, "xfce4-terminal", "-x"},
      {{"xterm", "xfce4-terminal", "konsole", "gnome-terminal"}, "gnome-terminal", "--"},
      {{"xterm", "xfce4-terminal", "konsole"}, "konsole", "-e"},
      {{"xterm", "xfce4-terminal"}, "xfce4-terminal", "-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal);
    // A new road per case, so terminals and log records from the case before cannot count.
    CliRoad road;
    for (const auto& name : c.on_path) road.add_terminal(name);
    ASSERT_TRUE(start_codex_in_terminal(cli_record(kAwkwardCodex)).ok());
    const auto calls = road.wait_for_terminals(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, c.terminal);
    // Exactly two arguments: the blanks, quote, $( ) and semicolon in the path were neither split
    // nor expanded.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{c.flag, kAwkwardCodex}));
    // A process whose group id equals its own id leads that group, so signals sent to the
    // launcher's group do not reach the terminal.
    EXPECT_EQ(calls[0].group, calls[0].pid) << "not the leader of a group of its own";
  }
}

TEST(StartCodexInTerminal, Refusals) {
  struct Case {
    const char* name;
    OfficialAppEvidence record;
    std::function<void(CliRoad&)> prepare;
    std::string error;
  };
  OfficialAppEvidence not_installed = cli_record("/usr/bin/codex");
  not_installed.state = "needs_repair";
  not_installed.installed = false;
  not_installed.trusted = false;
  OfficialAppEvidence no_path = cli_record("/usr/bin/codex");
  no_path.executablePath.reset();
  const auto with_xterm = [](CliRoad& road) { road.add_terminal("xterm"); };
  // The two middle cases do have a terminal on PATH, so their refusal comes from the record and
  // not from a failed search.
  const std::vector<Case> cases = {
      {"no terminal", cli_record("/usr/bin/codex"), [](CliRoad&) {}, std::string(kNoTerminalText)},
      {"needs repair", not_installed, with_xterm, kCodexNotDetected},
      {"no executable path", no_path, with_xterm, kNoExecutablePath},
      {"terminal not executable", cli_record("/usr/bin/codex"),
       [](CliRoad& road) {
         road.add_terminal("xterm");
         // Without any execute bit the file is still found by name, but starting it fails. The
         // system's reason must reach the caller, not the text for having no terminal.
         fs::permissions(road.bin / "xterm", fs::perms::owner_read | fs::perms::owner_write);
       },
       kCodexStartFailed + std::string("Permission denied")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRoad road;
    c.prepare(road);
    auto started = start_codex_in_terminal(c.record);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.error);
    // Gives a terminal that was started by mistake time to write its record before the log is
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(road.terminal_calls().empty());
  }
}

TEST(StartCodexInTerminal, WaitsForASequenceThatHoldsTheLaunchLock) {
  CliRoad road;
  road.add_terminal("xterm");
  std::unique_lock held(codex_launch_lock());
  // Needs a thread of its own: the test holds the lock, so the same call made here would never
  // return.
  std::thread launcher([] { EXPECT_TRUE(start_codex_in_terminal(cli_record("/c/codex")).ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(road.terminal_calls().empty());
  // The lock has to be released before the join, or both threads would wait for each other.
  held.unlock();
  launcher.join();
  EXPECT_EQ(road.wait_for_terminals(1).size(), 1u);
}

// The record's source picks the road: with Explorer and PowerShell stand-ins
// on PATH, a "codex-cli" record still opens the terminal and stops nothing.
TEST(CodexCliRecord, OpensTheTerminalAndRunsNoWindowsProgram) {
  CliRoad road;
  road.add_terminal("xterm");
  Standins standins(road.home);
  // Both functions carry names from the Windows road, yet for this source the start opens the
  // terminal and the stop succeeds without running anything.
  ASSERT_TRUE(start_codex_through_explorer(cli_record("/c/codex")).ok());
  ASSERT_TRUE(stop_codex_processes(cli_record("/c/codex")).ok());
  const auto calls = road.wait_for_terminals(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-e", "/c/codex"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(standins.calls().empty());
}

TEST(LaunchOfficialCodex, StartsExplorerWithTheAppsFolderEntry) {
  CodexHome t;
  t.answer_evidence(test::evidence_response(t.trusted()));
  ASSERT_TRUE(launch_official_codex().ok());
  const auto calls = wait_for_explorer(t.standins);
  ASSERT_EQ(calls.size(), 1u);
  // One argument, the package family name and app id joined by "!" behind the apps folder prefix.
  EXPECT_EQ(calls[0]["args"], Json::array({kAppsFolderTarget}));
}

TEST(LaunchOfficialCodex, RefusesWhatIsNotATrustedPackage) {
  CodexHome t;
  t.answer_evidence(test::evidence_response(t.needing_repair()));
  auto launched = launch_official_codex();
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), kCodexNotDetected);

  // PowerShell succeeded but printed nothing, which counts as no app detected, not as a failure.
  t.answer_evidence({{"stdout", ""}});
  launched = launch_official_codex();
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), kCodexNotDetected);

  // A non-zero exit is reported as the program's failure with its output, so it stays distinct
  // from "not detected".
  t.answer_evidence({{"stdout", "denied"}, {"exit", 5}});
  launched = launch_official_codex();
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), "powershell.exe" + std::string(kProgramFailed) + "denied");

  // From here the records go straight to the start function. Detection plays no part, and each
  // refusal comes from the one field taken away.
  OfficialAppEvidence no_family = trusted_record();
  no_family.packageFamilyName.reset();
  launched = start_codex_through_explorer(no_family);
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), kNoPackageFamilyName);

  OfficialAppEvidence no_app_id = trusted_record();
  no_app_id.appId.reset();
  launched = start_codex_through_explorer(no_app_id);
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), kNoAppId);

  EXPECT_TRUE(t.standins.calls_of("explorer.exe").empty());
}

TEST(LaunchOfficialCodex, ExplorerThatCannotStart) {
  TempHome home;
  Standins standins(home);
  const fs::path bin = home.root() / "only-powershell";
  Standins::install_copy(bin, "powershell.exe");
  home.set_env("PATH", bin.string());
  standins.set_scenario({{"powershell.exe",
                          {{"evidence", test::evidence_response(test::trusted_evidence(
                                            test::make_codex_executable(home.root())))}}}});
  auto launched = launch_official_codex();
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), kCodexStartFailed + std::string("No such file or directory"));
}

TEST(StopCodexProcesses, StopsTheJudgedExecutableOnlyIgnoringCase) {
  TempHome home;
  Standins standins(home);
  // Holds the straight apostrophe and four curly single quotes, since PowerShell accepts each of
  // them as a quote around a string.
  const std::string path = "C:\\Users\\O'Brien ‘a’ ‚b‛\\WindowsApps\\app\\ChatGPT.exe";
  std::string shouted = path;
  for (char& c : shouted) {
    // Changes ASCII letters only, so the multi-byte quotes keep their bytes and the path differs
    // in case alone.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // 11 and 12 match directly and 14 matches once case is ignored. 13 has the right name but
  // another folder, and 15 has the right path but another process name, so both keep running.
  standins.set_scenario(
      {{"processes",
        {{{"pid", 11}, {"name", "ChatGPT.exe"}, {"path", path}},
         {{"pid", 12}, {"name", "ChatGPT.exe"}, {"path", path}},
         {{"pid", 13}, {"name", "ChatGPT.exe"}, {"path", "C:\\Other\\app\\ChatGPT.exe"}},
         {{"pid", 14}, {"name", "ChatGPT.exe"}, {"path", shouted}},
         {{"pid", 15}, {"name", "Codex.exe"}, {"path", path}}}}});
  OfficialAppEvidence evidence = trusted_record();
  evidence.executablePath = path;

  ASSERT_TRUE(stop_codex_processes(evidence).ok());
  const auto calls = standins.calls_of("powershell.exe", "stop");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["stopped"], Json::array({11, 12, 14}));
  const std::vector<std::string> args = calls[0]["args"];
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[2], "-Command");
  // A search backwards from position 0 can match only at the start, so this checks how the script
  // begins. Each quote is doubled to stay inside the string: O'Brien becomes O''Brien, and ‘a’
  // becomes ‘‘a’’.
  EXPECT_EQ(
      args[3].rfind(
          "$expected = 'C:\\Users\\O''Brien ‘‘a’’ ‚‚b‛‛\\WindowsApps\\app\\ChatGPT.exe'; ", 0),
      0u)
      << args[3];
  EXPECT_EQ(args[3], build_stop_codex_script(path));
}

TEST(StopCodexProcesses, FailuresAndNothingToStop) {
  TempHome home;
  Standins standins(home);
  OfficialAppEvidence evidence = trusted_record();

  // No process is set up, so the script runs, stops nothing and still counts as success.
  ASSERT_TRUE(stop_codex_processes(evidence).ok());
  ASSERT_FALSE(standins.calls_of("powershell.exe", "stop").empty());
  EXPECT_EQ(standins.calls_of("powershell.exe", "stop")[0]["stopped"], Json::array());

  standins.set_scenario(
      {{"powershell.exe",
        {{"stop", {{"stderr", "Stop-Process : Access is denied.\n"}, {"exit", 1}}}}}});
  auto stopped = stop_codex_processes(evidence);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(),
            "powershell.exe" + std::string(kProgramFailed) + "Stop-Process : Access is denied.");

  // Without a path there is nothing to match, so PowerShell is not started: the count below stays
  // at the two runs made before.
  evidence.executablePath.reset();
  stopped = stop_codex_processes(evidence);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), kNoExecutablePath);
  EXPECT_EQ(standins.calls_of("powershell.exe", "stop").size(), 2u);
}

TEST(LaunchCodexApp, TakesTheOfficialWay) {
  CodexHome t;
  t.answer_evidence(test::evidence_response(t.trusted()));
  ASSERT_TRUE(launch_codex_app().ok());
  const auto calls = wait_for_explorer(t.standins);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], Json::array({kAppsFolderTarget}));
}

TEST(LaunchCodexApp, WaitsForASequenceThatHoldsTheLaunchLock) {
  CodexHome t;
  t.answer_evidence(test::evidence_response(t.trusted()));
  std::unique_lock held(codex_launch_lock());
  std::thread launcher([] { EXPECT_TRUE(launch_codex_app().ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Not even the evidence query has run, so the lock is taken before detection, not just before
  // the start.
  EXPECT_TRUE(t.standins.calls().empty());
  held.unlock();
  launcher.join();
  EXPECT_EQ(wait_for_explorer(t.standins).size(), 1u);
}

TEST(RestartCodexApp, StopsPausesThenLaunches) {
  CodexHome t;
  // The process has the same path as the executable in the evidence, which is what lets the stop
  // script pick pid 7.
  Json scenario = {
      {"powershell.exe", {{"evidence", test::evidence_response(t.trusted())}}},
      {"processes", {{{"pid", 7}, {"name", "ChatGPT.exe"}, {"path", t.exe.string()}}}}};
  t.standins.set_scenario(scenario);
  PauseClock clock([&] { return t.standins.calls().size(); });

  ASSERT_TRUE(restart_codex_app(clock).ok());
  // Explorer's record has to be in before the order is read, or the list would end at the second
  // evidence query.
  wait_for_explorer(t.standins);
  std::vector<std::string> order;
  // Calls with a kind are listed by it; Explorer's has none and falls back to the program name.
  for (const auto& call : t.standins.calls())
    order.push_back(call.value("kind", call["program"].get<std::string>()));
  // The app is judged twice: once to know what to stop, and again by the launch after the pause.
  EXPECT_EQ(order, (std::vector<std::string>{"evidence", "stop", "evidence", "explorer.exe"}));
  ASSERT_FALSE(t.standins.calls_of("powershell.exe", "stop").empty());
  EXPECT_EQ(t.standins.calls_of("powershell.exe", "stop")[0]["stopped"], Json::array({7}));
  EXPECT_EQ(clock.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(900)});
  // Two calls had been made when the pause began, evidence and stop, so the pause lies between
  // stopping and launching.
  EXPECT_EQ(clock.calls_at_pause, std::vector<std::size_t>{2});
}

TEST(RestartCodexApp, LaunchesNothingWhenItCannotStop) {
  CodexHome t;
  PauseClock clock([] { return std::size_t{0}; });

  // Nothing detected and a package that needs repair both end the restart before the stop script.
  for (const Json& response : {Json{{"stdout", ""}}, test::evidence_response(t.needing_repair())}) {
    t.answer_evidence(response);
    auto restarted = restart_codex_app(clock);
    ASSERT_FALSE(restarted.ok());
    EXPECT_EQ(restarted.error(), kCodexNotDetected);
  }
  EXPECT_TRUE(t.standins.calls_of("powershell.exe", "stop").empty());

  // Here the app is trusted but the stop fails; with no error output given, the standard output
  // supplies the reason.
  t.standins.set_scenario({{"powershell.exe",
                            {{"evidence", test::evidence_response(t.trusted())},
                             {"stop", {{"stdout", "denied"}, {"exit", 1}}}}}});
  auto restarted = restart_codex_app(clock);
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error(), "powershell.exe" + std::string(kProgramFailed) + "denied");

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(t.standins.calls_of("explorer.exe").empty());
  // Covers all three failed restarts: none got as far as the pause.
  EXPECT_TRUE(clock.pauses.empty());
}

// Without powershell.exe the restart runs no stop script: it pauses and opens
// one terminal on the detected CLI. Detection of the CLI comes with its own
// change; before it, the `codex` on PATH is not seen and nothing opens.
TEST(RestartCodexApp, OnTheCliRoadPausesThenOpensOneTerminal) {
  CliRoad road;
  road.add_terminal("x-terminal-emulator");
  const fs::path codex = road.add_codex();
  PauseClock clock([&] { return road.terminal_calls().size(); });

  // Detection is run on its own first, because its answer decides which of the two outcomes below
  // the restart must show.
  const auto detected = detect_official_codex();
  ASSERT_TRUE(detected.ok()) << detected.error();
  auto restarted = restart_codex_app(clock);
  if (detected->source != kCodexCliSource) {
    ASSERT_FALSE(restarted.ok());
    EXPECT_EQ(restarted.error(), kCodexNotDetected);
    EXPECT_TRUE(clock.pauses.empty());
    EXPECT_TRUE(road.terminal_calls().empty());
    GTEST_SKIP() << "the Codex CLI on PATH is not detected on this build";
  }
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_EQ(clock.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(900)});
  EXPECT_EQ(clock.calls_at_pause, std::vector<std::size_t>{0});
  road.wait_for_terminals(1);
  // The first terminal has been seen; this leaves time for a second one to show up, so the count
  // of exactly one means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto calls = road.terminal_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "x-terminal-emulator");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-e", codex.string()}));
}

}  // namespace
}  // namespace helmwise
