#pragma once

// Shared by the portable part of the process code and the platform's bodies;
// not for use outside src/os.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "os/process.h"

namespace helmwise::os::detail {

// Where the bytes of the two pipes go. The read loop is the platform's; only
// the handling of the bytes differs.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void bytes(StreamId stream, std::string_view data) = 0;
  virtual void end(StreamId stream) = 0;
};

// Cuts one stream into lines: split on "\n", one trailing "\r" removed, an
// endless line cut at kMaxStreamLine; after a line that is not UTF-8 the rest
// of the stream is swallowed.
class LineSplitter {
 public:
  using Handler = std::function<void(std::string_view line)>;
  explicit LineSplitter(Handler on_line) : on_line_(std::move(on_line)) {}

  void feed(std::string_view data);
  // At EOF: a last line without "\n" still counts.
  void finish();

 private:
  void deliver();

  Handler on_line_;
  std::string pending_;
  bool discarding_ = false;
  bool broken_ = false;
};

// Spawns the program and pumps both of its pipes into `sink` until they end
// or the deadline (now + timeout) passes; the rules are run_captured's.
RunOutcome run_with(const SpawnRequest& request, std::chrono::milliseconds timeout, ByteSink& sink);

}  // namespace helmwise::os::detail
