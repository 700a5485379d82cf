#include "codex_app/devtools_launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codex_app/codex_process.h"
#include "codex_app/failure_texts.h"
#include "common/failure_texts.h"
#include "support/devtools_ports_turn.h"
#include "support/held_port.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using Json = nlohmann::json;
using test::HeldPort;
using test::Standins;
using test::TempHome;

// A record that passes the launch's checks as it stands, so each test changes just the field it is
// about.
OfficialAppEvidence store_record() {
  OfficialAppEvidence e;
  e.state = "installed";
  e.source = "microsoft-store";
  e.packageFamilyName = "OpenAI.Codex_2p2nqsd0c76g0";
  e.appId = "App";
  e.executablePath = "/c/codex/ChatGPT.exe";
  e.installed = true;
  e.trusted = true;
  return e;
}

TEST(PickDebugPort, FirstFreePortOfTheRangeInOrder) {
  struct Case {
    std::set<std::uint16_t> taken;
    std::optional<std::uint16_t> expected;
  };
  // Covers an empty set, a gap (9338 is free although 9339 is taken), the last port alone, and a
  // full range, which must be an error and not a port outside it.
  const std::vector<Case> cases = {
      {{}, 9335},
      {{9335}, 9336},
      {{9335, 9336, 9337, 9339}, 9338},
      {{9335, 9336, 9337, 9338, 9339, 9340, 9341, 9342, 9343, 9344}, 9345},
      {{9335, 9336, 9337, 9338, 9339, 9340, 9341, 9342, 9343, 9344, 9345}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::uint16_t> tried;
    // Ports outside 9335 to 9345 are reported as free, so a search that ran past either end would
    // pick one and fail the test.
    const auto picked = pick_debug_port_from(kFirstDebugPort, kLastDebugPort, [&](std::uint16_t p) {
      tried.push_back(p);
      return p < 9335 || p > 9345 || !c.taken.contains(p);
    });
    if (c.expected) {
      ASSERT_TRUE(picked.ok()) << picked.error();
      EXPECT_EQ(*picked, *c.expected);
    } else {
      ASSERT_FALSE(picked.ok());
      EXPECT_EQ(picked.error(), kNoDebugPort);
    }
    // Ascending from 9335, stopping at the first success, never past 9345.
    ASSERT_FALSE(tried.empty());
    EXPECT_EQ(tried.front(), 9335);
    EXPECT_EQ(tried.back(), c.expected.value_or(9345));
    // With no port skipped or tried twice, the count follows from the ends: a search ending at
    // 9338 made 9338 - 9335 + 1 = 4 tries.
    EXPECT_EQ(tried.size(), static_cast<std::size_t>(tried.back() - 9335 + 1));
  }
}

// Real sockets: a port this test holds is never chosen, the chosen port is
// released, and with every port of the range held nothing is chosen.
TEST(PickDebugPort, OnRealLoopbackSockets) {
  // Declared first, so it is released last, after the held ports below have been let go.
  test::DevtoolsPortsTurn turn;
  {
    // Another program may already have the port, in which case held is false; the lower bound
    // below is raised to 9336 only when this test really holds it.
    HeldPort first(kFirstDebugPort);
    const auto picked = pick_debug_port();
    if (picked.ok()) {
      EXPECT_GE(*picked, first.held ? kFirstDebugPort + 1 : kFirstDebugPort);
      EXPECT_LE(*picked, kLastDebugPort);
      // Opening the chosen port again shows that the probe closed its own socket; otherwise the
      // app could not listen on it.
      HeldPort again(*picked);
      EXPECT_TRUE(again.held) << "the chosen port was left open";
    } else {
      // The machine may have the whole range in use, so finding no port is also a valid result
      // here.
      EXPECT_EQ(picked.error(), kNoDebugPort);
    }
  }
  // Pointers keep each port held until the test ends. One that could not be taken is in use
  // elsewhere, so the range is full either way.
  std::vector<std::unique_ptr<HeldPort>> all;
  for (unsigned p = kFirstDebugPort; p <= kLastDebugPort; ++p)
    all.push_back(std::make_unique<HeldPort>(static_cast<std::uint16_t>(p)));
  const auto picked = pick_debug_port();
  ASSERT_FALSE(picked.ok());
  EXPECT_EQ(picked.error(), kNoDebugPort);
}

TEST(PackageIdentity, LengthAndCharacterRule) {
  const std::string a64(64, 'a');
  const std::string a128(128, 'P');
  struct Case {
    std::string value;
    std::size_t max;
    bool safe;
  };
  // Allowed are ASCII letters, digits, dot, underscore and hyphen, from one character up to the
  // given maximum: 64 passes and 65 fails for an app id, 128 and 129 for a family name. "!" is
  // refused inside a part because it joins the two. The NUL case gives its length, or the string
  // would end at "Ap" and pass.
  const std::vector<Case> cases = {
      {"OpenAI.Codex_2p2nqsd0c76g0", kMaxPackageFamilyNameLength, true},
      {"App", kMaxAppIdLength, true},
      {"a-b.c_D9", kMaxAppIdLength, true},
      {a64, kMaxAppIdLength, true},
      {a64 + "a", kMaxAppIdLength, false},
      {a128, kMaxPackageFamilyNameLength, true},
      {a128 + "P", kMaxPackageFamilyNameLength, false},
      {"", kMaxAppIdLength, false},
      {"App Two", kMaxAppIdLength, false},
      {"App'", kMaxAppIdLength, false},
      {"App\"", kMaxAppIdLength, false},
      {"Pkg!App", kMaxPackageFamilyNameLength, false},
      {"App\xE2\x80\x99", kMaxAppIdLength, false},  // a curly quote
      {"Äpp", kMaxAppIdLength, false},
      {"App;calc", kMaxAppIdLength, false},
      {"App$x", kMaxAppIdLength, false},
      {std::string("Ap\0p", 4), kMaxAppIdLength, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_safe_package_identity(c.value, c.max), c.safe) << c.value;
  }
}

TEST(ReadCodexProcessId, PositiveDecimalWithin32Bits) {
  struct Case {
    std::string output;
    std::optional<std::uint32_t> pid;
  };
  // Blanks around the number and one leading plus are accepted. 4294967295 is the largest 32-bit
  // value, so one more is refused instead of wrapping to 0. Zero is refused too, and so is a
  // second number on another line, since it would be unclear which process is meant.
  const std::vector<Case> cases = {
      {"4321\n", 4321u},
      {"4321\r\n", 4321u},
      {"  \t4321 \n", 4321u},
      {"+4321", 4321u},
      {"4294967295", 4294967295u},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"+", std::nullopt},
      {"4321 x", std::nullopt},
      {"-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"++4321", std::nullopt},
      {"0x10", std::nullopt},
      {"4321\n5678\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_codex_process_id(c.output), c.pid) << "output: " << c.output;
  }
}

TEST(DebugLaunchScript, TemplateAndFilledScript) {
  const std::string script = kDebugLaunchScript;
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(script.front(), '\n');
  // Each placeholder must occur exactly once: with none the value would be lost, and a second one
  // could be left unfilled.
  for (const std::string placeholder : {"__AUMID__", "__ARGS__"}) {
    const auto at = script.find(placeholder);
    ASSERT_NE(at, std::string::npos) << placeholder;
    EXPECT_EQ(script.find(placeholder, at + 1), std::string::npos) << placeholder;
  }

  EXPECT_EQ(debug_launch_arguments(9340),
            "--remote-debugging-address=127.0.0.1 --remote-debugging-port=9340");
  const std::string aumid = "OpenAI.Codex_2p2nqsd0c76g0!App";
  // The size check below works out as follows: the placeholders take away 9 + 8 = 17 characters,
  // the identity adds 30 and the arguments 65, so the filled script is 78 longer than the
  // template.
  const std::string filled = build_debug_launch_script(aumid, debug_launch_arguments(9340));
  EXPECT_NE(filled.find("[HelmwiseLauncher]::Launch('OpenAI.Codex_2p2nqsd0c76g0!App', "
                        "'--remote-debugging-address=127.0.0.1 --remote-debugging-port=9340')"),
            std::string::npos);
  EXPECT_EQ(filled.find("__AUMID__"), std::string::npos);
  EXPECT_EQ(filled.find("__ARGS__"), std::string::npos);
  // Only the placeholders change.
  EXPECT_EQ(filled.size(), script.size() - std::string("__AUMID____ARGS__").size() + aumid.size() +
                               debug_launch_arguments(9340).size());
}

// The builder never lets a value end its string, whatever it is given; a
// value is not searched for the other placeholder.
TEST(DebugLaunchScript, ValuesStayInsideTheirQuotes) {
  struct Case {
    std::string aumid;
    std::string args;
    std::string call;
  };
  // The bytes E2 80 98 to E2 80 9B are the four curly single quotes, which PowerShell reads like
  // the straight one, so each is doubled. In the last case both values contain placeholder names
  // that must come through unchanged, which rules out filling one placeholder and then searching
  // the result for the other.
  const std::vector<Case> cases = {
      {"a'b", "x", "Launch('a''b', 'x')"},
      {"a\xE2\x80\x98", "\xE2\x80\x99z",
       "Launch('a\xE2\x80\x98\xE2\x80\x98', '\xE2\x80\x99\xE2\x80\x99z')"},
      {"\xE2\x80\x9A\xE2\x80\x9B", "",
       "Launch('\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B', '')"},
      {"P__ARGS__", "__AUMID__", "Launch('P__ARGS__', '__AUMID__')"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(build_debug_launch_script(c.aumid, c.args).find("[HelmwiseLauncher]::" + c.call),
              std::string::npos)
        << c.call;
  }
}

TEST(LaunchCodexWithDebugPort, ActivatesThePackageAndReturnsTheProcessId) {
  TempHome home;
  Standins standins(home);
  // The carriage return and line feed are what a Windows program prints after the id; reading it
  // must drop both.
  standins.set_scenario({{"powershell.exe", {{"activate", {{"stdout", "4321\r\n"}}}}}});
  const auto launched = launch_codex_with_debug_port(store_record(), 9340);
  ASSERT_TRUE(launched.ok()) << launched.error();
  EXPECT_EQ(*launched, 4321u);

  const auto calls = standins.calls_of("powershell.exe", "activate");
  ASSERT_EQ(calls.size(), 1u);
  // The whole argument list is compared, so an added or reordered PowerShell switch fails here as
  // well as a changed script.
  EXPECT_EQ(calls[0]["args"],
            Json::array({"-NoProfile", "-NonInteractive", "-Command",
                         build_debug_launch_script("OpenAI.Codex_2p2nqsd0c76g0!App",
                                                   debug_launch_arguments(9340))}));
  // One run in total: the record is used as passed in, with no evidence query before the
  // activation.
  EXPECT_EQ(standins.calls().size(), 1u);
}

TEST(LaunchCodexWithDebugPort, RunnerFailuresAndUnreadableOutput) {
  TempHome home;
  Standins standins(home);
  struct Case {
    Json response;
    std::string error;
  };
  // A failed run reports its error output without the final line break. A run that succeeds but
  // prints no usable process id is a failure too, although the app may have been started.
  const std::vector<Case> cases = {
      {{{"stderr", "Exception calling \"Launch\": 0x80270254\n"}, {"exit", 1}},
       "powershell.exe" + std::string(kProgramFailed) + "Exception calling \"Launch\": 0x80270254"},
      {{{"stdout", "0\n"}}, kNoCodexProcessId},
      {{{"stdout", ""}}, kNoCodexProcessId},
      {{{"stdout", "-1\n"}}, kNoCodexProcessId},
      {{{"stdout", "4294967296\n"}}, kNoCodexProcessId},
      {{{"stdout", "4321 x\n"}}, kNoCodexProcessId},
  };
  for (const Case& c : cases) {
    standins.set_scenario({{"powershell.exe", {{"activate", c.response}}}});
    const auto launched = launch_codex_with_debug_port(store_record(), 9335);
    ASSERT_FALSE(launched.ok()) << c.response.dump();
    EXPECT_EQ(launched.error(), c.error) << c.response.dump();
  }
}

// Every identity refusal comes before PowerShell is started.
TEST(LaunchCodexWithDebugPort, RefusesAnIdentityBeforeRunningAnything) {
  TempHome home;
  Standins standins(home);
  struct Case {
    std::optional<std::string> family;
    std::optional<std::string> app;
    std::string error;
  };
  // The family name is looked at first, so with both missing its text wins. An empty name is not a
  // missing one: it is refused as unsafe. 65 and 129 characters are each one over their limit.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, kNoPackageFamilyName},
      {std::nullopt, "App", kNoPackageFamilyName},
      {"OpenAI.Codex_2p2nqsd0c76g0", std::nullopt, kNoAppId},
      {"OpenAI.Codex_2p2nqsd0c76g0", "App'); Remove-Item C:\\ -Recurse; ('",
       kPackageIdentityUnsafe},
      {"OpenAI Codex", "App", kPackageIdentityUnsafe},
      {"OpenAI.Codex_2p2nqsd0c76g0", std::string(65, 'A'), kPackageIdentityUnsafe},
      {std::string(129, 'P'), "App", kPackageIdentityUnsafe},
      {"", "App", kPackageIdentityUnsafe},
  };
  for (const Case& c : cases) {
    OfficialAppEvidence e = store_record();
    e.packageFamilyName = c.family;
    e.appId = c.app;
    const auto launched = launch_codex_with_debug_port(e, 9335);
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error(), c.error);
  }
  // Checked once after the loop, so it covers all the refusals above.
  EXPECT_TRUE(standins.calls().empty());
}

// The CLI has no desktop app to activate: with a PowerShell stand-in on
// PATH, a "codex-cli" record still runs nothing.
TEST(LaunchCodexWithDebugPort, RunsNothingForTheCodexCli) {
  TempHome home;
  Standins standins(home);
  OfficialAppEvidence e = store_record();
  // The rest of the record stays valid for a package, so the source alone causes the refusal.
  e.source = kCodexCliSource;
  const auto launched = launch_codex_with_debug_port(e, 9335);
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), kThemeNeedsDesktopApp);
  EXPECT_TRUE(standins.calls().empty());
}

TEST(LaunchCodexWithDebugPort, WaitsForASequenceThatHoldsTheLaunchLock) {
  TempHome home;
  Standins standins(home);
  standins.set_scenario({{"powershell.exe", {{"activate", {{"stdout", "77\n"}}}}}});
  std::unique_lock held(codex_launch_lock());
  // The launch runs on a second thread because this one holds the lock it has to wait for.
  std::thread launcher([] {
    const auto launched = launch_codex_with_debug_port(store_record(), 9335);
    // The value is read only after ok() held, so a failed launch shows up as a failed check.
    EXPECT_TRUE(launched.ok() && *launched == 77u);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(standins.calls().empty());
  // Released before the join, since the launcher cannot finish while the lock is held.
  held.unlock();
  launcher.join();
  EXPECT_EQ(standins.calls_of("powershell.exe", "activate").size(), 1u);
}

}  // namespace
}  // namespace helmwise
