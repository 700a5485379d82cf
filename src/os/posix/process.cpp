#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <thread>

#include "os/fs.h"
#include "os/posix/native.h"
#include "os/process.h"
#include "os/process_detail.h"

extern "C" char** environ;

namespace helmwise::os {
using detail::ByteSink;
using detail::LineSplitter;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Reads after a kill or a stop take only what is already in a pipe, and at
// most this many: a writer outside the group could go on for ever.
constexpr int kDrainReads = 64;
// A lone pipe reader's buffer, and how long it blocks in one poll before it
// looks at its stop flag again.
constexpr std::size_t kPipeReadBuffer = std::size_t{8} * 1024;
constexpr int kStopCheckMs = 50;

void close_and_clear(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec copy of `fd` numbered above the standard streams. The
// failure text is the system's message.
Result<int> duplicate_fd(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return failure(error_text(errno));
  return copy;
}

// Keeps our pipe ends off 0-2: if this process was started with a standard
// stream closed, a pipe could land there and the child's dup2 calls would
// clobber each other.
Status lift_above_stdio(int& fd) {
  if (fd > 2) return {};
  auto moved = duplicate_fd(fd);
  if (!moved) return std::move(moved).take_failure();
  ::close(fd);
  fd = *moved;
  return {};
}

Status make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return failure(error_text(errno));
  for (int i = 0; i < 2; ++i) {
    if (auto s = lift_above_stdio(fds[i]); !s) {
      close_and_clear(fds[0]);
      close_and_clear(fds[1]);
      return s;
    }
  }
  return {};
}

ExitStatus decode(int wait_status) {
  if (WIFEXITED(wait_status)) return {false, WEXITSTATUS(wait_status)};
  return {true, WTERMSIG(wait_status)};
}

class Runner {
 public:
  Runner(Child& child, ByteSink& sink, SteadyClock::time_point deadline)
      : child_(child),
        out_(child.take_stdout()),
        err_(child.take_stderr()),
        sink_(sink),
        deadline_(deadline),
        buffer_(std::size_t{64} * 1024) {}

  void run(RunOutcome& outcome) {
    bool deadline_hit = false;
    if (!pump(outcome, deadline_hit)) {
      // poll itself failed; the child cannot be watched any further.
      child_.kill_group();
      finish_streams();
      return;
    }
    if (!deadline_hit) await_exit(outcome, deadline_hit);
    if (!outcome.wait_error && !outcome.status) {
      // At the deadline: one last look, so a child that ended just before is
      // not reported as timed out.
      auto st = child_.try_wait();
      if (!st)
        outcome.wait_error = std::move(st).error();
      else if (*st)
        outcome.status = **st;
    }
    if (deadline_hit || outcome.wait_error) {
      // Also when the child itself has exited: whatever it left behind still
      // holds the pipes, or would outlive us unseen.
      child_.kill_group();
      if (!outcome.status && !outcome.wait_error) {
        outcome.timed_out = true;
        auto st = child_.wait();
        if (st)
          outcome.status = *st;
        else
          outcome.wait_error = std::move(st).error();
      }
      drain_leftovers();
    }
    finish_streams();
  }

 private:
  PipeReader& pipe_of(StreamId stream) { return stream == StreamId::out ? out_ : err_; }
  int fd_of(StreamId stream) { return NativeAccess::fd(pipe_of(stream)); }
  bool any_open() const { return out_.is_open() || err_.is_open(); }
  void close_stream(StreamId stream) {
    pipe_of(stream).close();
    sink_.end(stream);
  }

  // Reads both pipes until both reach EOF or the deadline passes. Returns
  // false when poll fails.
  bool pump(RunOutcome& outcome, bool& deadline_hit) {
    while (any_open()) {
      const auto now = SteadyClock::now();
      if (now >= deadline_) {
        deadline_hit = true;
        return true;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      const int wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
      if (poll_once(wait_ms) < 0) {
        outcome.wait_error = error_text(errno);
        return false;
      }
    }
    return true;
  }

  // One poll over the open pipes and one read from each ready one. Returns
  // the number of ready pipes, or -1 with errno set.
  int poll_once(int wait_ms) {
    std::array<pollfd, 2> fds{};
    std::array<StreamId, 2> ids{};
    nfds_t n = 0;
    for (StreamId id : {StreamId::out, StreamId::err}) {
      if (fd_of(id) < 0) continue;
      fds[n] = pollfd{fd_of(id), POLLIN, 0};
      ids[n++] = id;
    }
    const int ready = ::poll(fds.data(), n, wait_ms);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents != 0) read_once(ids[i]);
    }
    return ready;
  }

  void read_once(StreamId id) {
    const ssize_t got = ::read(fd_of(id), buffer_.data(), buffer_.size());
    if (got > 0) {
      sink_.bytes(id, std::string_view(buffer_.data(), static_cast<std::size_t>(got)));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_stream(id);
    }
  }

  // Both pipes are closed but the child may still run; wait for it within
  // the deadline with short naps.
  void await_exit(RunOutcome& outcome, bool& deadline_hit) {
    auto nap = std::chrono::milliseconds(1);
    for (;;) {
      auto st = child_.try_wait();
      if (!st) {
        outcome.wait_error = std::move(st).error();
        return;
      }
      if (*st) {
        outcome.status = **st;
        return;
      }
      const auto now = SteadyClock::now();
      if (now >= deadline_) {
        deadline_hit = true;
        return;
      }
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(nap, deadline_ - now));
      nap = std::min(nap * 2, std::chrono::milliseconds(20));
    }
  }

  // After the kill: take what is already in the pipes without waiting for
  // more. Bounded, as a writer outside the group could go on for ever.
  void drain_leftovers() {
    for (int round = 0; round < kDrainReads && any_open(); ++round) {
      if (poll_once(0) <= 0) break;
    }
  }

  void finish_streams() {
    for (StreamId id : {StreamId::out, StreamId::err}) {
      if (fd_of(id) >= 0) close_stream(id);
    }
  }

  Child& child_;
  PipeReader out_;
  PipeReader err_;
  ByteSink& sink_;
  SteadyClock::time_point deadline_;
  std::vector<char> buffer_;
};

// The file to start: a name with a "/" as given, any other looked up on
// PATH the way every lookup of ours is. posix_spawnp would also search the
// relative PATH entries, from the working folder, and so could start a
// program that no lookup of ours had seen.
Result<std::string> program_file(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  auto found = find_on_path(program);
  if (!found) return failure(error_text(ENOENT));
  return found->string();
}

}  // namespace

RunOutcome detail::run_with(const SpawnRequest& request, std::chrono::milliseconds timeout,
                            ByteSink& sink) {
  RunOutcome outcome;
  const auto deadline = SteadyClock::now() + timeout;
  auto spawned = spawn_piped(request);
  if (!spawned) {
    outcome.spawn_error = std::move(spawned).error();
    return outcome;
  }
  Child child = std::move(spawned).value();
  Runner(child, sink, deadline).run(outcome);
  return outcome;
}

static_assert(kNoProcess == -1);

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(other.status_) {
  other.pid_ = kNoProcess;
  other.status_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = other.pid_;
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = other.status_;
    other.pid_ = kNoProcess;
    other.status_.reset();
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  if (pid_ > 0 && !status_) {
    kill_group();
    int ws;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = kNoProcess;
  status_.reset();
  stdout_.close();
  stderr_.close();
}

void Child::kill_group() {
  // kill(-pid) with pid 0 or 1 would hit our own group or every process.
  if (pid_ > 1) ::kill(-pid_, SIGKILL);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return failure(error_text(ECHILD));
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &ws, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return failure(error_text(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = decode(ws);
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return failure(error_text(ECHILD));
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &ws, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return failure(error_text(errno));
  status_ = decode(ws);
  return *status_;
}

Result<Child> spawn_piped(const SpawnRequest& request) {
  int out[2], err[2];
  if (auto s = make_pipe(out); !s) return std::move(s).take_failure();
  if (auto s = make_pipe(err); !s) {
    close_and_clear(out[0]);
    close_and_clear(out[1]);
    return std::move(s).take_failure();
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // A group of its own, so a time-out can take the child's children too.
  // SIGPIPE and SIGCHLD back to default: an ignored disposition would
  // survive exec and break ordinary pipelines and `wait` in scripts.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  if (rc == 0)
    rc = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  auto file = program_file(request.program);
  pid_t pid = -1;
  // glibc reports a failed exec (missing program, no permission) here, as
  // the return value, not as an exit status of 127.
  if (rc == 0 && file)
    rc = ::posix_spawn(&pid, file->c_str(), &actions, &attr, argv.data(), environ);

  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_and_clear(out[1]);
  close_and_clear(err[1]);
  if (rc != 0 || !file) {
    close_and_clear(out[0]);
    close_and_clear(err[0]);
    if (!file) return std::move(file).take_failure();
    return failure(error_text(rc));
  }
  return Child(pid, NativeAccess::adopt_reader(out[0]), NativeAccess::adopt_reader(err[0]));
}

void forward_pipe_lines(PipeReader pipe, const std::atomic<bool>& stop,
                        const std::function<void(std::string_view line)>& on_line) {
  const int fd = NativeAccess::fd(pipe);
  LineSplitter lines(on_line);
  std::vector<char> buffer(kPipeReadBuffer);
  int drain_reads = 0;
  for (;;) {
    const bool stopping = stop.load();
    if (stopping && ++drain_reads > kDrainReads) break;
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, stopping ? 0 : kStopCheckMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (stopping) break;
      continue;
    }
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  lines.finish();
  pipe.close();
}

Status spawn_detached(const SpawnRequest& request, ProcessGroup group) {
  auto file = program_file(request.program);
  if (!file) return std::move(file).take_failure();
  std::vector<std::string> argv_text;
  argv_text.reserve(request.args.size() + 1);
  argv_text.push_back(request.program);
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  int rc = 0;
  if (group == ProcessGroup::own) {
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, file->c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return failure(error_text(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::string reexec_self(const std::vector<std::string>& argv) {
  auto exe = current_executable();
  if (!exe) return std::move(exe).error();
  std::vector<std::string> args_text(argv);
  std::vector<char*> args;
  args.reserve(args_text.size() + 1);
  for (auto& a : args_text) args.push_back(a.data());
  args.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(exe->c_str(), args.data());
  return error_text(errno);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace helmwise::os
