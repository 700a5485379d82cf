#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "os/fs.h"
#include "os/posix/native.h"
#include "support/temp_home.h"

namespace helmwise::os {

// Readable failure messages for status comparisons.
void PrintTo(const ExitStatus& s, std::ostream* os) {
  *os << (s.signaled ? "signal " : "exit ") << s.code_or_signal;
}

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

SpawnRequest sh(const std::string& script) { return SpawnRequest{"/bin/sh", {"-c", script}}; }

// Killed processes may linger as zombies when nobody reaps orphans (as in
// containers); a zombie counts as gone.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pid_t read_pid(const std::filesystem::path& file) {
  const std::string text = test::read_text(file);
  return static_cast<pid_t>(std::stol(text));
}

// Reads one line from a child's pipe (for scripts that announce a pid).
std::string read_line(const PipeReader& pipe) {
  const int fd = NativeAccess::fd(pipe);
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A script that starts `sleep 30` in the background and writes its pid to a
// file, then does `rest`.
std::string with_grandchild(const std::filesystem::path& pid_file, const std::string& rest) {
  return "sleep 30 & echo $! > '" + pid_file.string() + "'; " + rest;
}

TEST(Spawn, FailureCarriesTheSystemMessage) {
  test::TempHome home;
  const auto not_executable = home.root() / "plain.txt";
  test::write_text(not_executable, "echo hi\n");
  ::chmod(not_executable.c_str(), 0644);

  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/helmwise-probe", "No such file or directory"},
      {"helmwise-no-such-program-on-path", "No such file or directory"},
      {not_executable.string(), "Permission denied"},
  };
  for (const auto& [program, message] : cases) {
    auto child = spawn_piped(SpawnRequest{program, {}});
    ASSERT_FALSE(child.ok()) << program;
    EXPECT_EQ(child.error(), message) << program;

    auto run = run_captured(SpawnRequest{program, {}}, 1s, 1024);
    ASSERT_TRUE(run.spawn_error.has_value()) << program;
    EXPECT_EQ(*run.spawn_error, message);
    EXPECT_FALSE(run.status.has_value());
    EXPECT_FALSE(run.timed_out);
  }
}

// A program named without a folder is found only in the absolute folders of
// PATH, by the start as by the lookup: an empty, "." or relative entry would
// pick a program out of whatever the working folder holds.
TEST(Spawn, ProgramsByNameComeOnlyFromAbsolutePathFolders) {
  namespace fs = std::filesystem;
  test::TempHome home;
  const fs::path abs = home.root() / "abs";
  const fs::path ran = home.root() / "ran-relative";
  // The same name in the working folder, in "rel" and in "abs".
  for (const fs::path& folder : {home.root(), home.root() / "rel"}) {
    test::write_text(folder / "hw-probe",
                     "#!/bin/sh\ntouch '" + ran.string() + "'\necho relative\n");
    ::chmod((folder / "hw-probe").c_str(), 0755);
  }
  test::write_text(abs / "hw-probe", "#!/bin/sh\necho absolute\n");
  ::chmod((abs / "hw-probe").c_str(), 0755);

  const fs::path saved = fs::current_path();
  fs::current_path(home.root());
  struct Case {
    std::string path;
    bool found;
  } cases[] = {
      {"rel:" + abs.string(), true},
      {"./rel:" + abs.string(), true},
      {":" + abs.string(), true},
      {".:" + abs.string(), true},
      {"rel", false},
      {"rel::.:./rel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    home.set_env("PATH", c.path);
    const auto found = find_on_path("hw-probe");
    EXPECT_EQ(found, c.found ? std::optional<fs::path>(abs / "hw-probe") : std::nullopt);
    auto run = run_captured(SpawnRequest{"hw-probe", {}}, 5s, 1024);
    if (c.found) {
      EXPECT_EQ(run.out, "absolute\n");
    } else {
      EXPECT_EQ(run.spawn_error, "No such file or directory");
      EXPECT_EQ(spawn_detached(SpawnRequest{"hw-probe", {}}).error(), "No such file or directory");
    }
  }
  fs::current_path(saved);
  EXPECT_FALSE(fs::exists(ran));

  // The lookup that takes whatever is there but a folder: a folder of the
  // name is passed over, a dangling link is the entry found.
  const fs::path first = home.root() / "first";
  const fs::path second = home.root() / "second";
  fs::create_directories(first / "hw-entry");
  fs::create_directories(second);
  fs::create_symlink(home.root() / "nowhere", second / "hw-entry");
  home.set_env("PATH", first.string() + ":" + second.string());
  EXPECT_EQ(find_on_path("hw-entry"), std::nullopt);
  EXPECT_EQ(find_on_path("hw-entry", PathMatch::any_but_folder), second / "hw-entry");
}

TEST(Spawn, ArgumentsArePassedVerbatimWithProgramAsArgvZero) {
  const std::string script = "tr '\\0' '|' < /proc/$$/cmdline";
  auto run = run_captured(sh(script), 2s, 4096);
  EXPECT_EQ(run.out, "/bin/sh|-c|" + script + "|");

  // Found on PATH; spaces and empty arguments survive as they are.
  run = run_captured(SpawnRequest{"echo", {"a  b", "", "c"}}, 2s, 4096);
  EXPECT_EQ(run.out, "a  b  c\n");
  EXPECT_EQ(run.status, (ExitStatus{false, 0}));
}

TEST(Spawn, StdinIsDevNull) {
  // With an inherited stdin `cat` could wait for ever.
  auto run = run_captured(sh("cat; echo done"), 2s, 4096);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, "done\n");
}

TEST(Child, LeadsItsOwnGroupAndKillGroupEndsIt) {
  auto spawned = spawn_piped(SpawnRequest{"sleep", {"30"}});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  Child child = std::move(spawned).value();

  const pid_t pid = NativeAccess::pid(child);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  const PipeReader pipes[] = {child.take_stdout(), child.take_stderr()};
  for (const PipeReader& pipe : pipes) {
    ASSERT_TRUE(pipe.is_open());
    EXPECT_TRUE(::fcntl(NativeAccess::fd(pipe), F_GETFD) & FD_CLOEXEC) << NativeAccess::fd(pipe);
  }
  // Handed over once.
  EXPECT_FALSE(child.take_stdout().is_open());
  EXPECT_FALSE(child.take_stderr().is_open());

  auto running = child.try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());

  child.kill_group();
  auto status = child.wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, (ExitStatus{true, SIGKILL}));
  // Reaped once; the status is remembered rather than asked for again.
  auto again = child.try_wait();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(**again, (ExitStatus{true, SIGKILL}));
}

TEST(Child, DestructionAndReassignmentKillTheGroup) {
  const std::string script = "sleep 30 & echo $!; wait";
  pid_t grandchild = -1;
  {
    auto spawned = spawn_piped(sh(script));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    Child child = std::move(spawned).value();
    const PipeReader out = child.take_stdout();
    grandchild = std::stoi(read_line(out));
    ASSERT_TRUE(alive(grandchild));
  }
  EXPECT_TRUE(gone_within(grandchild, 5s));

  auto first = spawn_piped(sh(script));
  ASSERT_TRUE(first.ok()) << first.error();
  Child child = std::move(first).value();
  grandchild = std::stoi(read_line(child.take_stdout()));

  auto second = spawn_piped(SpawnRequest{"sleep", {"30"}});
  ASSERT_TRUE(second.ok()) << second.error();
  Child replacement = std::move(second).value();
  const pid_t replacement_pid = NativeAccess::pid(replacement);
  child = std::move(replacement);

  EXPECT_TRUE(gone_within(grandchild, 5s));
  // The process and its pipes went with the move.
  EXPECT_EQ(NativeAccess::pid(replacement), -1);
  EXPECT_FALSE(replacement.take_stdout().is_open());
  EXPECT_FALSE(replacement.take_stderr().is_open());
  ASSERT_EQ(NativeAccess::pid(child), replacement_pid);
  EXPECT_TRUE(child.take_stdout().is_open());
  EXPECT_TRUE(child.take_stderr().is_open());
  child.kill_group();
  auto status = child.wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->signaled);
}

TEST(RunCaptured, ReportsHowTheChildEnded) {
  const std::pair<std::string, ExitStatus> cases[] = {
      {"exit 0", {false, 0}},
      {"exit 3", {false, 3}},
      {"exit 255", {false, 255}},
      {"kill -TERM $$", {true, SIGTERM}},
  };
  for (const auto& [script, expected] : cases) {
    auto run = run_captured(sh(script), 2s, 1024);
    ASSERT_TRUE(run.status.has_value()) << script;
    EXPECT_EQ(*run.status, expected) << script;
    EXPECT_EQ(run.status->success(), script == "exit 0");
    EXPECT_FALSE(run.timed_out) << script;
    EXPECT_FALSE(run.wait_error.has_value()) << script;
  }
}

TEST(RunCaptured, KeepsTheStreamsApart) {
  auto run = run_captured(sh("printf out; printf err >&2; printf more"), 2s, 1024);
  EXPECT_EQ(run.out, "outmore");
  EXPECT_EQ(run.err, "err");
}

TEST(RunCaptured, LargeOutputOnBothPipesDoesNotStall) {
  // Each stream is well beyond a pipe's buffer; stderr comes first so reading
  // stdout to its end first would deadlock.
  auto run =
      run_captured(sh("head -c 204800 /dev/zero >&2; head -c 204800 /dev/zero"), 2s, 1 << 20);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, (ExitStatus{false, 0}));
  EXPECT_EQ(run.out.size(), 204800u);
  EXPECT_EQ(run.err.size(), 204800u);
  EXPECT_FALSE(run.out_truncated);
}

TEST(RunCaptured, KeepsOnlyTheLimitButReadsEverything) {
  auto run = run_captured(sh("head -c 300000 /dev/zero | tr '\\0' x; echo tail >&2"), 2s, 1000);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, (ExitStatus{false, 0}));
  EXPECT_EQ(run.out, std::string(1000, 'x'));
  EXPECT_TRUE(run.out_truncated);
  EXPECT_EQ(run.err, "tail\n");
  EXPECT_FALSE(run.err_truncated);
}

TEST(RunCaptured, DeadlineKillsTheWholeGroup) {
  test::TempHome home;
  const auto pid_file = home.root() / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  auto run = run_captured(sh(with_grandchild(pid_file, "echo started; sleep 30")), 1s, 1024);
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.status, (ExitStatus{true, SIGKILL}));
  EXPECT_EQ(run.out, "started\n");  // output before the kill is kept
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(gone_within(read_pid(pid_file), 5s));
}

TEST(RunCaptured, ExitedChildWhoseChildHoldsThePipesEndsAtTheDeadline) {
  test::TempHome home;
  const auto pid_file = home.root() / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  auto run = run_captured(sh(with_grandchild(pid_file, "echo hi; exit 4")), 1s, 1024);
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, (ExitStatus{false, 4}));
  EXPECT_EQ(run.out, "hi\n");
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(gone_within(read_pid(pid_file), 5s));
}

TEST(RunCaptured, ChildThatClosedItsPipesIsStillTimedOut) {
  const auto started = std::chrono::steady_clock::now();
  auto run = run_captured(sh("echo bye; exec >/dev/null 2>&1; sleep 30"), 1s, 1024);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.status, (ExitStatus{true, SIGKILL}));
  EXPECT_EQ(run.out, "bye\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

struct Streamed {
  RunOutcome outcome;
  Lines out;
  Lines err;
};

Streamed stream(const std::string& script, std::chrono::milliseconds timeout = 2s) {
  Streamed s;
  s.outcome = run_streaming(sh(script), timeout, [&](StreamId id, std::string_view line) {
    (id == StreamId::out ? s.out : s.err).emplace_back(line);
  });
  return s;
}

TEST(RunStreaming, SplitsLines) {
  struct Case {
    const char* name;
    std::string script;
    Lines out;
    Lines err;
  };
  const Case cases[] = {
      {"split across writes",
       "printf ab; sleep 0.1; printf 'c\\nde'; sleep 0.1; printf 'f\\n'",
       {"abc", "def"},
       {}},
      {"crlf", "printf 'a\\r\\nb\\r\\n'", {"a", "b"}, {}},
      {"one cr removed, inner kept", "printf 'x\\ry\\r\\r\\n'", {"x\ry\r"}, {}},
      {"last line without newline", "printf 'one\\ntwo'", {"one", "two"}, {}},
      {"empty lines", "printf '\\n\\nz\\n'", {"", "", "z"}, {}},
      {"both streams", "printf 'e1\\ne2' >&2; printf 'o1\\n'", {"o1"}, {"e1", "e2"}},
      {"invalid stderr stops that stream only",
       "printf 'e1\\n\\377\\ne3\\n' >&2; sleep 0.1; printf 'o1\\no2\\n'",
       {"o1", "o2"},
       {"e1"}},
      {"invalid inside a line", "printf 'ok\\nbad\\377x\\nlater\\n'", {"ok"}, {}},
      {"cut character at the end", "printf 'x\\n\\303'", {"x"}, {}},
  };
  for (const auto& c : cases) {
    auto s = stream(c.script);
    EXPECT_EQ(s.outcome.status, (ExitStatus{false, 0})) << c.name;
    EXPECT_EQ(s.out, c.out) << c.name;
    EXPECT_EQ(s.err, c.err) << c.name;
  }
}

TEST(RunStreaming, InvalidStreamIsStillDrained) {
  auto s = stream("printf '\\377\\n' >&2; head -c 300000 /dev/zero >&2; echo done");
  EXPECT_FALSE(s.outcome.timed_out);
  EXPECT_EQ(s.outcome.status, (ExitStatus{false, 0}));
  EXPECT_EQ(s.out, Lines{"done"});
  EXPECT_TRUE(s.err.empty());
}

TEST(RunStreaming, LongLinesAreCutAtACharacterBoundary) {
  auto ascii = stream("head -c 70000 /dev/zero | tr '\\0' a; printf '\\nnext\\n'");
  ASSERT_EQ(ascii.out.size(), 2u);
  EXPECT_EQ(ascii.out[0], std::string(kMaxStreamLine, 'a'));
  EXPECT_EQ(ascii.out[1], "next");

  // "a" then two-byte characters: the limit falls inside one, which must go
  // whole, or the stream would count as broken and "next" be lost.
  auto wide = stream("printf a; yes é | head -n 40000 | tr -d '\\n'; printf '\\nnext\\n'");
  ASSERT_EQ(wide.out.size(), 2u);
  EXPECT_EQ(wide.out[0].size(), kMaxStreamLine - 1);
  EXPECT_EQ(wide.out[0].substr(wide.out[0].size() - 2), "é");
  EXPECT_EQ(wide.out[1], "next");
}

TEST(RunStreaming, DeadlineDeliversWhatCameBefore) {
  auto s = stream("echo first; printf partial; sleep 30", 1s);
  EXPECT_TRUE(s.outcome.timed_out);
  EXPECT_EQ(s.outcome.status, (ExitStatus{true, SIGKILL}));
  EXPECT_EQ(s.out, (Lines{"first", "partial"}));
}

// Lines, the cut and UTF-8 are the splitter run_streaming uses; what a lone
// reader adds is its stop flag.
TEST(ForwardPipeLines, StopEndsReadingWhileAWriterStillHoldsThePipe) {
  // A quiet writer: the reader notices the flag while it waits, keeps the
  // lines it has, the unfinished one too, and closes its end.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int read_end = fds[0];
  ASSERT_EQ(::write(fds[1], "one\ntwo", 7), 7);
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.store(true);
  });
  Lines quiet;
  forward_pipe_lines(NativeAccess::adopt_reader(read_end), stop,
                     [&](std::string_view line) { quiet.emplace_back(line); });
  stopper.join();
  EXPECT_EQ(quiet, (Lines{"one", "two"}));
  EXPECT_EQ(::fcntl(read_end, F_GETFD), -1);
  ::close(fds[1]);

  // More already buffered than the drain may take, as from a writer that
  // escaped a kill: 64 reads of 8 KiB, then it returns.
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kBuffered = 1 << 20;
  if (::fcntl(fds[1], F_SETPIPE_SZ, kBuffered) < kBuffered) {
    ::close(fds[0]);
    ::close(fds[1]);
    GTEST_SKIP() << "pipes cannot hold 1 MiB here";
  }
  std::string lines;
  for (int i = 0; i < kBuffered / 2; ++i) lines += "y\n";
  ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), kBuffered);
  std::atomic<bool> stopped{true};
  std::size_t taken = 0;
  forward_pipe_lines(NativeAccess::adopt_reader(fds[0]), stopped, [&](std::string_view line) {
    EXPECT_EQ(line, "y");
    ++taken;
  });
  EXPECT_EQ(taken, 64u * 8192 / 2);
  ::close(fds[1]);
}

// The child writes "<pid> <group>" and exits; the detached reaper takes it.
TEST(SpawnDetached, InheritsOurGroupOrLeadsItsOwn) {
  test::TempHome home;
  for (const ProcessGroup group : {ProcessGroup::inherit, ProcessGroup::own}) {
    const auto out = home.root() / (group == ProcessGroup::own ? "own" : "inherit");
    ASSERT_TRUE(
        spawn_detached(sh("read -r p c s pp g rest < /proc/$$/stat; echo \"$p $g\" > " +
                          out.string() + ".tmp && mv " + out.string() + ".tmp " + out.string()),
                       group)
            .ok());
    for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
      std::this_thread::sleep_for(10ms);
    std::ifstream in(out);
    pid_t pid = 0, child_group = 0;
    ASSERT_TRUE(in >> pid >> child_group) << out;
    EXPECT_EQ(child_group, group == ProcessGroup::own ? pid : ::getpgrp());
  }
}

// The restart path: what was still in stdio's buffer comes out first, then
// the new image runs with exactly the given arguments.
TEST(ReexecSelf, FlushesAndRunsTheExecutableAgainWithTheGivenArguments) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);  // the child must not inherit our pending output
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::fputs("before exec|", stdout);  // no newline: still buffered
    const std::string why =
        reexec_self({"again", "--gtest_list_tests", "--gtest_filter=ReexecSelf.*"});
    std::fputs(("exec failed: " + why).c_str(), stdout);
    std::fflush(stdout);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out.rfind("before exec|", 0), 0u) << out;
  EXPECT_NE(out.find("ReexecSelf.\n  FlushesAndRunsTheExecutableAgainWithTheGivenArguments"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("RunCaptured."), std::string::npos) << out;  // the filter reached it
}

}  // namespace
}  // namespace helmwise::os
