#include "codex_app/install_channel.h"
#include "codex_app/failure_texts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/failure_texts.h"
#include "contracts/recent_log.h"
#include "os/posix/native.h"
#include "support/recording_app.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Fake time: each sleep moves it on at once and yields briefly in real time
// so that the stand-ins get to run. The hook sees the time a sleep would
// reach and its length, and may hold the clock still by answering false.
class FakeClock final : public os::Clock {
 public:
  using Hook = std::function<bool(std::chrono::nanoseconds next, std::chrono::nanoseconds sleep)>;
  // Without a hook every sleep moves the clock on by its full length.
  explicit FakeClock(Hook hook = {}) : hook_(std::move(hook)) {}

  // The cast to microseconds lets the sum convert to system_clock's own time_point also where that
  // clock ticks in microseconds. Anything finer is dropped.
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{} +
           std::chrono::duration_cast<std::chrono::microseconds>(elapsed());
  }
  // Reads the same elapsed value as now(), so the two clocks cannot drift apart.
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point{} + elapsed();
  }
  void sleep_for(std::chrono::nanoseconds d) const override {
    {
      // The hook runs while this lock is held, so it must not ask the same clock for the time: the
      // mutex is not recursive. In return, state that the hook captures needs no lock of its own.
      std::lock_guard lock(mutex_);
      // At 38 s a sleep of 2 s shows the hook 40 s and 2 s; on false the clock stays at 38 s.
      if (!hook_ || hook_(elapsed_ + d, d)) elapsed_ += d;
    }
    // Outside the lock, so that other threads can read the time during the real pause.
    std::this_thread::sleep_for(200us);
  }
  std::chrono::nanoseconds elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }

 private:
  Hook hook_;
  // Mutable, like the elapsed time, because the sleeping and reading methods are const.
  mutable std::mutex mutex_;
  mutable std::chrono::nanoseconds elapsed_{0};
};

const std::string kMissing(kMissingWingetText);

// Picks the log lines that hold the "still in progress" phrase, whole and in log order, so a test
// can compare both their number and their waiting times.
std::vector<std::string> heartbeats(const test::RecordingApp& app) {
  std::vector<std::string> out;
  for (auto& line : app.log_lines()) {
    if (line.find("仍在进行") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Compares whole lines, so the expected text must include the closing newline.
bool logged(const test::RecordingApp& app, const std::string& line) {
  const auto lines = app.log_lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class InstallChannelTest : public ::testing::Test {
 protected:
  InstallChannelTest() : standins(home), exe(test::make_codex_executable(home.root())) {}

  Json trusted() const { return test::evidence_response(test::trusted_evidence(exe)); }
  std::size_t evidence_calls() const {
    return standins.calls_of("powershell.exe", "evidence").size();
  }

  test::TempHome home;
  test::Standins standins;
  fs::path exe;
  test::RecordingApp app;
};

// The top bit decides the form: 0x7FFFFFFF is the largest code written in decimal, and from
// 0x80000000 on the text is lower-case hex.
TEST(InstallerExitText, DecimalOrHexWithTopBit) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "exit code: 0"},
      {1, "exit code: 1"},
      {3010, "exit code: 3010"},
      {0x7FFFFFFFu, "exit code: 2147483647"},
      {0x80070005u, "exit code: 0x80070005"},
      {0x8A15000Fu, "exit code: 0x8a15000f"},
      {0xFFFFFFFFu, "exit code: 0xffffffff"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(describe_installer_exit(code), text) << code;
}

// Comparing the dumped text, not the parsed value, is what pins the field order. An unset version
// has to appear as null and may not be left out.
TEST(InstallResult, JsonKeepsFieldOrderAndNullVersion) {
  OfficialInstallResult result;
  result.appSource = "microsoft-store";
  result.appTrusted = true;
  EXPECT_EQ(write_official_install_result(result).dump(),
            R"({"adapter":"winget-store","source":"microsoft-store","productId":"9PLM9XGG6VKS",)"
            R"("appVersion":null,"appSource":"microsoft-store","appTrusted":true})");
  result.appVersion = "26.1.0";
  EXPECT_EQ(write_official_install_result(result)["appVersion"], "26.1.0");
}

TEST(LocateInstallChannel, SearchesPathByNameThenWindowsApps) {
  test::TempHome home;
  const fs::path a = home.root() / "a";
  const fs::path b = home.root() / "b";
  const fs::path windows_apps = home.local_app_data() / "Microsoft" / "WindowsApps";

  struct Case {
    std::string name;
    // Folder and file name of each copy put in place before the lookup.
    std::vector<std::pair<fs::path, std::string>> copies;
    std::optional<std::string> path;
    // A hit on PATH is held as the bare name, a WindowsApps hit as the full path.
    std::string held;  // empty: missing
  };
  // The second row fixes the search order: with winget in a and winget.exe in b, PATH a:b still
  // gives winget.exe, because one name is tried in all folders before the next name. The fifth row
  // shows that even a bare name on PATH wins over winget.exe in WindowsApps.
  const std::vector<Case> cases = {
      {"exe in two folders",
       {{a, "winget.exe"}, {b, "winget.exe"}},
       a.string() + ":" + b.string(),
       "winget.exe"},
      {"exe beats an earlier bare name",
       {{a, "winget"}, {b, "winget.exe"}},
       a.string() + ":" + b.string(),
       "winget.exe"},
      {"bare name", {{b, "winget"}}, a.string() + ":" + b.string(), "winget"},
      {"no PATH, WindowsApps copy",
       {{windows_apps, "winget.exe"}},
       std::nullopt,
       (windows_apps / "winget.exe").string()},
      {"PATH first, WindowsApps second",
       {{windows_apps, "winget.exe"}, {b, "winget"}},
       b.string(),
       "winget"},
      {"nowhere", {}, a.string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies left by the previous case would be found again. Folder a is made anew so that the
    // last case searches a folder that exists but is empty.
    fs::remove_all(a);
    fs::remove_all(b);
    fs::remove_all(windows_apps);
    fs::create_directories(a);
    for (const auto& [folder, name] : c.copies) test::Standins::install_copy(folder, name);
    home.set_env("PATH", c.path);

    const StoreInstallChannel channel = locate_install_channel();
    // The description does its own lookup, so both results are checked against the same expected
    // program.
    const InstallChannelInfo info = describe_install_channel();
    EXPECT_EQ(info.adapter, "winget-store");
    EXPECT_EQ(info.source, "microsoft-store");
    EXPECT_EQ(channel.id(), "microsoft-store");
    if (c.held.empty()) {
      ASSERT_TRUE(std::holds_alternative<StoreInstallChannel::Missing>(channel.held()));
      EXPECT_FALSE(info.available);
      EXPECT_EQ(info.detail, kMissing);
    } else {
      // Has to be an ASSERT: std::get on the next line throws if the variant holds something else.
      ASSERT_TRUE(std::holds_alternative<StoreInstallChannel::Program>(channel.held()));
      EXPECT_EQ(std::get<StoreInstallChannel::Program>(channel.held()).text, c.held);
      EXPECT_TRUE(info.available);
      EXPECT_EQ(info.detail, "Microsoft Store 官方安装渠道可用：" + c.held);
    }
  }
}

TEST(StoreInstallChannelHolding, NothingReadsWingetUnavailable) {
  test::TempHome home;
  test::RecordingApp app;
  // The third state of the channel, neither a program nor known to be missing. It has its own
  // text, and install must refuse before it logs anything.
  const StoreInstallChannel channel{std::monostate{}};
  EXPECT_FALSE(channel.describe().available);
  EXPECT_EQ(channel.describe().detail, kWingetUnavailable);
  auto result = channel.install(app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kWingetUnavailable);
  EXPECT_TRUE(app.log_lines().empty());
}

TEST_F(InstallChannelTest, WithoutWingetNothingIsStarted) {
  // PowerShell is there (so the package can be judged), winget is not.
  const fs::path only_powershell = home.root() / "only-powershell";
  test::Standins::install_copy(only_powershell, "powershell.exe");
  home.set_env("PATH", only_powershell.string());

  auto result = run_install_channel(app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kMissing);

  // This call looks at the package first. That it fails with the missing-winget text shows that
  // the check found no package and the install step was reached.
  auto status = install_official_codex_if_needed(app);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kMissing);
  EXPECT_EQ(standins.calls().size(), 1u);  // the one evidence check
  EXPECT_TRUE(app.log_lines().empty());
}

TEST_F(InstallChannelTest, SuccessfulRunForwardsRedactedOutputOfBothStreams) {
  // The recent log is not tied to the app object, so lines from earlier tests could otherwise
  // satisfy or spoil the checks on the snapshot below.
  reset_recent_log_for_tests();
  standins.set_scenario({{"winget",
                          {{"stdout", Json::array({"Found Codex [9PLM9XGG6VKS]",
                                                   "Authorization: Bearer sk-live-abc123"})},
                           {"stderr", "progress 50%\r\n"}}},
                         {"powershell.exe", {{"evidence", trusted()}}}});
  FakeClock clock;
  auto result = run_install_channel(app, clock);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->appVersion, "26.1203.1410.0");
  EXPECT_EQ(result->appSource, "microsoft-store");
  EXPECT_TRUE(result->appTrusted);

  const auto winget = standins.calls_of("winget");
  ASSERT_EQ(winget.size(), 1u);
  EXPECT_EQ(winget[0]["args"],
            Json::array({"install", "--id", "9PLM9XGG6VKS", "-e", "-s", "msstore",
                         "--accept-source-agreements", "--accept-package-agreements"}));

  const auto lines = app.log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "正在调用 Microsoft Store 官方安装渠道，此过程可能出现系统确认窗口。\n");
  // Looked up anywhere in the log, since no order between the lines of stdout and stderr is
  // promised.
  EXPECT_TRUE(logged(app, "Found Codex [9PLM9XGG6VKS]\n"));
  EXPECT_TRUE(logged(app, "Authorization: Bearer [redacted]\n"));
  EXPECT_TRUE(logged(app, "progress 50%\n"));
  for (const auto& line : lines) EXPECT_EQ(line.find("sk-live-abc123"), std::string::npos) << line;
  // The mask must hold in two places, the app's log and the recent log. The flag shows that the
  // line did reach the second one and was not merely absent.
  bool masked_in_buffer = false;
  for (const auto& line : recent_log_snapshot()) {
    EXPECT_EQ(line.find("sk-live-abc123"), std::string::npos) << line;
    if (line.find("Authorization: Bearer [redacted]") != std::string::npos) masked_in_buffer = true;
  }
  EXPECT_TRUE(masked_in_buffer);
}

TEST_F(InstallChannelTest, PackageChecksAfterTheRun) {
  // An array gives one answer per check, in order: fifteen empty ones, then the trusted package.
  Json late = Json::array();
  for (int i = 0; i < 15; ++i) late.push_back(Json::object());  // nothing registered yet
  late.push_back(trusted());
  Json unsigned_evidence = test::trusted_evidence(exe);
  unsigned_evidence["signatureKind"] = "Developer";

  struct Case {
    std::string name;
    Json evidence;
    std::string error;  // empty: success
    // One check at the exit, then one every 2 s until 90 s have passed.
    std::size_t checks;
    std::chrono::seconds elapsed;
  };
  // Sixteen checks have fifteen pauses of 2 s between them, hence 30 s. A package that never
  // appears takes 1 + 90 / 2 = 46 checks. An untrusted package or unreadable evidence ends the run
  // at the first check, because waiting is meant for a package that is still absent.
  const std::vector<Case> cases = {
      {"appears 30 s after the exit", late, "", 16, 30s},
      {"never appears", Json::object(),
       kInstalledButNoPackage + std::string("90") + kInstalledButNoPackageTail, 46, 90s},
      {"appears untrusted", test::evidence_response(unsigned_evidence),
       kInstalledButUntrusted + std::string("检测到 Codex 软件包，但签名类型不是 "
                                            "Microsoft Store，需要修复"),
       1, 0s},
      {"evidence unreadable", {{"stdout", "{\"name\":1}"}}, kPackageEvidenceFailed, 1, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The calls are counted from this file, so it must go before each case or the counts would add
    // up.
    fs::remove(standins.dir() / "calls.jsonl");
    standins.set_scenario(
        {{"winget", Json::object()}, {"powershell.exe", {{"evidence", c.evidence}}}});
    test::RecordingApp run_app;
    // Time moves only between the checks, so whatever it takes winget to
    // end counts as no time at all.
    FakeClock clock(
        [](std::chrono::nanoseconds, std::chrono::nanoseconds sleep) { return sleep == 2s; });
    auto result = run_install_channel(run_app, clock);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      // Tests for a prefix, since the error may go on with details after the fixed text.
      EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
    }
    EXPECT_EQ(evidence_calls(), c.checks);
    EXPECT_EQ(clock.elapsed(), c.elapsed);
    // The heartbeat belongs to winget only, never to the checks after it.
    EXPECT_TRUE(heartbeats(run_app).empty());
  }
}

TEST_F(InstallChannelTest, HeartbeatsWhileWingetRuns) {
  standins.set_scenario(
      {{"winget", {{"wait_for", "winget-done"}}}, {"powershell.exe", {{"evidence", trusted()}}}});
  int held = 0;
  // At 40 s winget is let go and the clock stands still (for a bounded while)
  // until the run notices that it has ended.
  FakeClock clock([&](std::chrono::nanoseconds next, std::chrono::nanoseconds) {
    if (next < 40s) return true;
    if (held++ == 0) standins.release("winget-done");
    // The first 25000 sleeps from 40 s on are held. At 200 µs or more each, that gives winget at
    // least 5 s of real time to end. After that the clock moves again, so a run that misses the
    // exit still reaches its deadline instead of hanging.
    return held > 25000;
  });
  auto result = run_install_channel(app, clock);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(heartbeats(app),
            (std::vector<std::string>{"winget install Codex 仍在进行，已等待 15 秒\n",
                                      "winget install Codex 仍在进行，已等待 30 秒\n"}));
}

TEST_F(InstallChannelTest, WingetPastTheDeadlineIsKilled) {
  standins.set_scenario(
      {{"winget", {{"wait_for", "never"}}}, {"powershell.exe", {{"evidence", trusted()}}}});
  FakeClock clock;
  // Taken from the real clock, because the fake one cannot tell a killed program from one that
  // ended by itself.
  const auto real_start = std::chrono::steady_clock::now();
  auto result = run_install_channel(app, clock);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "winget install Codex" + std::string(kProgramTimedOut) + "720" + kProgramTimedOutTail);
  EXPECT_EQ(clock.elapsed(), 720s);
  // The stand-in would wait a minute on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 30s);
  EXPECT_EQ(evidence_calls(), 0u);
  // The 47th heartbeat falls at 47 × 15 = 705 s. The 48th would fall on the 720 s deadline, where
  // the run ends instead.
  EXPECT_EQ(heartbeats(app).back(), "winget install Codex 仍在进行，已等待 705 秒\n");
}

TEST_F(InstallChannelTest, NonZeroExitEndsWithoutCheckingThePackage) {
  for (int code : {1, 194}) {
    SCOPED_TRACE(code);
    // Trusted evidence is on offer, so a run that wrongly went on to the check would succeed.
    standins.set_scenario(
        {{"winget", {{"exit", code}}}, {"powershell.exe", {{"evidence", trusted()}}}});
    FakeClock clock;
    auto result = run_install_channel(app, clock);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "winget install Codex" + std::string(kInstallerNotCompleted) +
                                  "exit code: " + std::to_string(code) + "）");
    EXPECT_EQ(evidence_calls(), 0u);
  }
}

TEST_F(InstallChannelTest, InstallerCommandStartFailureAndSignal) {
  FakeClock clock;
  // The program does not exist, so the error comes from the failed start and ends with the
  // system's own message.
  auto missing = run_installer_command(
      app, "winget install Codex", (home.root() / "no-such-winget").string(), {}, 720s, 15s, clock);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kProgramStartFailed + std::string("winget install Codex") +
                                 kStepFailedTail + "No such file or directory");

  // The shell kills itself: $$ is its own process id. The text then names the signal in place of
  // an exit code.
  auto killed = run_installer_command(app, "winget install Codex", "/bin/sh",
                                      {"-c", "kill -KILL $$"}, 720s, 15s, clock);
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error(),
            "winget install Codex" + std::string(kInstallerNotCompleted) + "signal: 9）");
}

TEST_F(InstallChannelTest, InstallOfficialCodexIfNeeded) {
  Json repair = test::trusted_evidence(exe);
  repair["status"] = "Tampered";
  struct Case {
    std::string name;
    Json evidence;
    std::string error;
    std::size_t winget_calls;
  };
  // In the last row the first answer is empty, so winget is started, and the second answer is the
  // check after it. A damaged package must not start winget at all, which the count of 0 proves.
  const std::vector<Case> cases = {
      {"trusted: nothing to do", trusted(), "", 0},
      {"needs repair: refused", test::evidence_response(repair),
       kCodexPackageUntrusted + std::string("检测到 Codex "
                                            "软件包，但软件包注册状态异常，需要修复"),
       0},
      {"missing: installed", Json::array({Json::object(), trusted()}), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(standins.dir() / "calls.jsonl");
    standins.set_scenario(
        {{"winget", Json::object()}, {"powershell.exe", {{"evidence", c.evidence}}}});
    FakeClock clock;
    auto status = install_official_codex_if_needed(app, clock);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), c.error);
    }
    EXPECT_EQ(standins.calls_of("winget").size(), c.winget_calls);
  }
}

// Feeds bytes into a pipe from another thread, so a reader that stopped
// draining would leave the writer blocked and the test hanging.
std::vector<std::string> forward(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1], bytes] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A write to a pipe may take fewer bytes than asked, so the loop goes on from where it
      // stopped.
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  test::RecordingApp app;
  // Stays false throughout: forwarding has to end by itself when the writer closes its end.
  std::atomic<bool> stop{false};
  forward_installer_output(app, os::NativeAccess::adopt_reader(fds[0]), stop);
  // Joined only after the reading is done. Joining earlier would block for good once the pipe was
  // full.
  writer.join();
  return app.log_lines();
}

TEST(ForwardInstallerOutput, SplitsLinesAndStopsForwardingAtInvalidUtf8) {
  test::TempHome home;
  // CRLF becomes a newline, an empty line is kept, and a last line without a newline gets one.
  EXPECT_EQ(forward("first\r\n\nlast without newline"),
            (std::vector<std::string>{"first\n", "\n", "last without newline\n"}));
  EXPECT_EQ(forward("token=abc123 ok\n"), (std::vector<std::string>{"token=[redacted] ok\n"}));

  // The byte 0xff cannot occur in UTF-8, so forwarding stops at this line. The loop adds 4096 ×
  // 101 = 413,696 bytes, which must still be read and dropped for the writer to finish.
  std::string after_bad = "before\n\xff\xfe broken\n";
  for (int i = 0; i < 4096; ++i)
    after_bad += std::string(100, 'x') + "\n";  // well past a pipe's buffer
  EXPECT_EQ(forward(after_bad), (std::vector<std::string>{"before\n"}));
}

}  // namespace
}  // namespace helmwise
