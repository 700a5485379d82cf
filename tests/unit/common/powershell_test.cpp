#include "common/powershell.h"
#include "common/failure_texts.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace helmwise {
namespace {

using namespace std::chrono_literals;

Result<std::string> sh(const std::string& script, unsigned timeout_seconds = 2) {
  return run_powershell("/bin/sh", {"-c", script}, timeout_seconds);
}

// A killed process may stay a zombie when nobody reaps orphans; that counts
// as gone.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

TEST(RunPowershell, SuccessReturnsStdoutThenStderrUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"printf out; printf err >&2", "outerr"},
      {"printf E >&2; sleep 0.1; printf O", "OE"},  // order by stream, not by time
      {"printf '  kept \\n'", "  kept \n"},
      {"echo warning >&2", "warning\n"},
      {"printf good; printf '\\377' >&2", "good"},  // invalid stream adds nothing
      {"printf '\\377'; printf err >&2", "err"},
      {"true", ""},
  };
  for (const auto& [script, expected] : cases) {
    auto r = sh(script);
    ASSERT_TRUE(r.ok()) << script << ": " << r.error();
    EXPECT_EQ(*r, expected) << script;
  }
}

TEST(RunPowershell, FailureCarriesTrimmedOutput) {
  const std::pair<std::string, std::string> cases[] = {
      {"printf word; exit 1", "word"},
      {"echo word; exit 1", "word"},
      {"echo '  oops ' >&2; exit 2", "oops"},
      {"printf 'out\\n'; printf 'err\\n' >&2; exit 1", "out\nerr"},
      // Ideographic space, no-break space and CRLF are whitespace too.
      {"printf '\\343\\200\\200 wide\\302\\240\\r\\n'; exit 1", "wide"},
      {"printf '\\377'; printf err >&2; exit 1", "err"},
      {"exit 5", ""},
      {"echo dying; kill -KILL $$", "dying"},  // a signal is a failure as well
  };
  for (const auto& [script, detail] : cases) {
    auto r = sh(script);
    ASSERT_FALSE(r.ok()) << script;
    EXPECT_EQ(r.error(), "/bin/sh" + std::string(kProgramFailed) + detail) << script;
  }
}

TEST(RunPowershell, TimeoutKillsTheWholeGroup) {
  test::TempHome home;
  const auto pid_file = home.root() / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  auto r = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo busy; sleep 30", 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "/bin/sh" + std::string(kProgramTimedOut) + "1" + kProgramTimedOutTail);

  const pid_t grandchild = static_cast<pid_t>(std::stol(test::read_text(pid_file)));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (alive(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(alive(grandchild));
}

TEST(RunPowershell, LargeOutputOnBothStreamsCompletes) {
  auto r = sh("head -c 204800 /dev/zero | tr '\\0' e >&2; head -c 204800 /dev/zero | tr '\\0' o");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, std::string(204800, 'o') + std::string(204800, 'e'));
}

TEST(RunPowershell, OutputBeyondTheLimitKeepsWholeCharacters) {
  // "é\n" repeated: the byte limit falls right after the first byte of an
  // "é". That byte goes; the text before it must not be lost as invalid.
  auto r = sh("yes é | head -c 5000000");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), kPowershellOutputLimit - 1);
  EXPECT_EQ(r->substr(r->size() - 3), "é\n");
}

TEST(RunPowershell, StartFailureNamesTheProgram) {
  for (const std::string program : {"/nonexistent/helmwise-probe", "helmwise-no-such-program"}) {
    auto r = run_powershell(program, {"-NoProfile"}, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              kProgramStartFailed + program + kStepFailedTail + "No such file or directory");
  }
}

TEST(RunPowershell, WaitFailureIsReported) {
  // With SIGCHLD ignored the kernel reaps children itself and waitpid fails.
  struct Restore {
    void (*previous)(int) = ::signal(SIGCHLD, SIG_IGN);
    ~Restore() { ::signal(SIGCHLD, previous); }
  } restore;
  auto r = sh("exit 0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            kProgramWaitFailed + std::string("/bin/sh") + kStepFailedTail + "No child processes");
}

TEST(QuotePowershell, DoublesEverySingleQuoteCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"C:\\Users\\用户\\AppData", "C:\\Users\\用户\\AppData"},
      {"\"double\" `tick` $env:X", "\"double\" `tick` $env:X"},  // not ours to escape
      {"'", "''"},
      {"‘", "‘‘"},
      {"’", "’’"},
      {"‚", "‚‚"},
      {"‛", "‛‛"},
      {"it's ‘a’ ‚b‛ ''", "it''s ‘‘a’’ ‚‚b‛‛ ''''"},
      // Neighbours of the quote range stay as they are.
      {"\u2017\u201C\u201D", "\u2017\u201C\u201D"},
      // A lone lead byte at the end is copied, not read past.
      {"x\xE2\x80", "x\xE2\x80"},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(quote_powershell(text), quoted) << text;
  }
}

}  // namespace
}  // namespace helmwise
