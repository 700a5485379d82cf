#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"
#include "os/result.h"

namespace helmwise::os {

// A program to start. `program` is looked up with `find_on_path` unless it
// contains a "/"; it is also the child's argv[0]. `args` are the arguments
// after it.
struct SpawnRequest {
  std::string program;
  std::vector<std::string> args;
};

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  bool signaled = false;
  int code_or_signal = 0;

  bool success() const { return !signaled && code_or_signal == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A running child with stdin on /dev/null and stdout/stderr on pipes, leader
// of its own process group so that everything it starts can be killed with
// it. Destroying a Child that has not been waited for kills the group and
// reaps the child, so no exit path leaves a process behind.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Our read ends of its stdout and stderr (O_CLOEXEC), handed over once: a
  // second call, or one on an empty (default or moved-from) handle, gives a
  // reader that is not open.
  PipeReader take_stdout() { return std::move(stdout_); }
  PipeReader take_stderr() { return std::move(stderr_); }

  // SIGKILL to the whole process group. Errors (group already gone) are
  // ignored. Still valid after the child was reaped: its children may live on.
  void kill_group();

  // The exit status if the child has ended, without blocking. Once reaped,
  // the status is remembered and returned again.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  Result<ExitStatus> wait();

 private:
  friend struct NativeAccess;
  friend Result<Child> spawn_piped(const SpawnRequest& request);
  Child(NativeProcess pid, PipeReader out, PipeReader err)
      : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}
  void reset();

  NativeProcess pid_ = kNoProcess;
  PipeReader stdout_;
  PipeReader stderr_;
  std::optional<ExitStatus> status_;
};

// Starts the program. The failure text is the system's message for the
// errno the start reported ("No such file or directory", also for a name
// that no PATH folder holds).
Result<Child> spawn_piped(const SpawnRequest& request);

// What became of one run. `status` is set whenever the child was reaped,
// also after a time-out (then it shows the SIGKILL).
struct RunOutcome {
  std::optional<std::string> spawn_error;  // the system's message
  std::optional<std::string> wait_error;   // the system's message
  std::optional<ExitStatus> status;
  // The child was still running at the deadline and its group was killed.
  bool timed_out = false;
};

struct CapturedRun : RunOutcome {
  std::string out;
  std::string err;
  // More bytes arrived than were kept.
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs the program to its end or the deadline (now + timeout), reading both
// pipes as data arrives so that neither can fill up and stall the child.
// Keeps at most `max_bytes_per_stream` of each stream; the rest is read and
// dropped. A child that exits while its own children still hold the pipes is
// reported as exited; reading goes on until EOF or the deadline, when the
// group is killed.
CapturedRun run_captured(const SpawnRequest& request, std::chrono::milliseconds timeout,
                         std::size_t max_bytes_per_stream);

enum class StreamId { out, err };

// Lines longer than this are cut (at a character boundary) and the rest of
// the line dropped.
inline constexpr std::size_t kMaxStreamLine = std::size_t{64} * 1024;

using LineHandler = std::function<void(StreamId stream, std::string_view line)>;

// As run_captured, but hands over each line as it completes: split on "\n",
// one trailing "\r" removed, a last line without "\n" delivered at EOF. Once
// a stream carries a line that is not valid UTF-8, no further lines of that
// stream are delivered (it is still read to its end).
RunOutcome run_streaming(const SpawnRequest& request, std::chrono::milliseconds timeout,
                         const LineHandler& on_line);

// Reads one pipe until EOF and hands over its lines by the rules of
// run_streaming. Blocks; looks at `stop` at least every 50 ms, and once it is
// set takes only what is already in the pipe (at most 64 more reads, as a
// writer that escaped a kill could go on for ever). Closes the pipe.
void forward_pipe_lines(PipeReader pipe, const std::atomic<bool>& stop,
                        const std::function<void(std::string_view line)>& on_line);

// Where a detached child runs: in our process group, or as the leader of a
// group of its own (then signals sent to our group, such as a Ctrl+C in the
// terminal Helmwise was started from, do not reach it).
enum class ProcessGroup { inherit, own };

// Starts the program with the default settings (inherited standard streams)
// and does not wait for it; a thread of ours reaps it when it ends so no
// zombie is left. The failure text is the system's message.
Status spawn_detached(const SpawnRequest& request, ProcessGroup group = ProcessGroup::inherit);

// Replaces this process with a new run of its own executable, `argv` as its
// argv (argv[0] included), after flushing stdio. Our descriptors are
// close-on-exec, so the new image starts as a first launch. Returns only when
// that failed, with the reason (the system's message).
std::string reexec_self(const std::vector<std::string>& argv);

// The id of the running process.
std::uint32_t current_process_id();

}  // namespace helmwise::os
