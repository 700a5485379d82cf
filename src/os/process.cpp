/*
 * Turns the raw output of a child process into either capped buffers or complete lines. Both entry
 * points build a sink on the stack and pass it to detail::run_with, whose outcome they return.
 * Sinks keep separate state for stdout and stderr; when streaming, each has its own LineSplitter,
 * which holds an unfinished line between chunks until a newline or the end arrives.
 */
#include "os/process.h"

#include <algorithm>

#include "os/process_detail.h"
#include "os/utf8.h"

namespace helmwise::os {
namespace detail {
namespace {

class CaptureSink final : public ByteSink {
 public:
  CaptureSink(CapturedRun& run, std::size_t max) : run_(run), max_(max) {}

  void bytes(StreamId stream, std::string_view data) override {
    std::string& kept = stream == StreamId::out ? run_.out : run_.err;
    bool& truncated = stream == StreamId::out ? run_.out_truncated : run_.err_truncated;
    // The clamp keeps the subtraction from wrapping. With max_ 10 and 8 bytes kept, room is 2, so
    // a 5-byte chunk adds 2 bytes and sets the flag.
    const std::size_t room = max_ - std::min(max_, kept.size());
    if (data.size() > room) truncated = true;
    kept.append(data.substr(0, room));
  }
  void end(StreamId) override {}

 private:
  CapturedRun& run_;
  std::size_t max_;
};

class LineSink final : public ByteSink {
 public:
  // The lambdas keep a reference to on_line, so the handler must outlive the sink.
  explicit LineSink(const LineHandler& on_line)
      : out_([&on_line](std::string_view line) { on_line(StreamId::out, line); }),
        err_([&on_line](std::string_view line) { on_line(StreamId::err, line); }) {}

  void bytes(StreamId stream, std::string_view data) override { lines(stream).feed(data); }
  void end(StreamId stream) override { lines(stream).finish(); }

 private:
  LineSplitter& lines(StreamId stream) { return stream == StreamId::out ? out_ : err_; }

  LineSplitter out_;
  LineSplitter err_;
};

}  // namespace

void LineSplitter::feed(std::string_view data) {
  while (!data.empty() && !broken_) {
    const std::size_t nl = data.find('\n');
    const std::string_view piece = data.substr(0, nl);
    if (!discarding_) {
      const std::size_t room = kMaxStreamLine - pending_.size();
      if (piece.size() <= room) {
        pending_.append(piece);
      } else {
        pending_.append(piece.substr(0, room));
        // Without this, a cut inside a character would fail the UTF-8 check in deliver() and
        // silence the rest of the stream.
        pending_.resize(utf8_boundary_prefix(pending_));
        deliver();
        discarding_ = true;  // drop the rest of this line
      }
    }
    if (nl == std::string_view::npos) break;
    // After a cut, the start of this line was already delivered, so its newline only ends the
    // discarding.
    if (discarding_)
      discarding_ = false;
    else
      deliver();
    data.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish() {
  if (!pending_.empty() && !discarding_) deliver();
}

void LineSplitter::deliver() {
  std::string_view line = pending_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!broken_) {
    if (is_valid_utf8(line))
      on_line_(line);
    else
      broken_ = true;
  }
  pending_.clear();
}

}  // namespace detail

CapturedRun run_captured(const SpawnRequest& request, std::chrono::milliseconds timeout,
                         std::size_t max_bytes_per_stream) {
  CapturedRun run;
  detail::CaptureSink sink(run, max_bytes_per_stream);
  // Assigns only the base part, leaving the text and flags the sink wrote into run.
  static_cast<RunOutcome&>(run) = detail::run_with(request, timeout, sink);
  return run;
}

RunOutcome run_streaming(const SpawnRequest& request, std::chrono::milliseconds timeout,
                         const LineHandler& on_line) {
  detail::LineSink sink(on_line);
  return detail::run_with(request, timeout, sink);
}

}  // namespace helmwise::os
