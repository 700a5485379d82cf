#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/strict_json.h"

namespace helmwise::test {

// The JSON-lines harness as a child process: lines go to its stdin, and a
// reader thread collects every line it prints (answers and events) as it
// arrives, so neither pipe can fill up however much is sent at once.
// stdin needs to be ours, which os::spawn_piped does not offer.
class HarnessProcess {
 public:
  using Match = std::function<bool(const json::Value&)>;
  static constexpr std::chrono::seconds kDefaultWait{60};

  explicit HarnessProcess(std::string program, std::vector<std::string> flags = {});
  // Finishes the run if the test did not; a failing exit is a test failure.
  ~HarnessProcess();
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  void send(const std::string& line);
  void send(int id, const std::string& cmd, const json::Value& args);

  // The first line since the start of the run that matches, or null (and a
  // test failure) when none came within `wait` or before the output ended.
  json::Value wait_for(const Match& match, std::chrono::milliseconds wait = kDefaultWait);
  // Consumes the output in order: every line after the previous read_until,
  // up to and including the first that matches.
  std::vector<json::Value> read_until(const Match& match,
                                      std::chrono::milliseconds wait = kDefaultWait);

  // Matches the answer to the call with this id.
  static Match answer_to(int id);

  // Every line so far.
  std::vector<json::Value> lines() const;

  // Ends the input, waits until the harness has closed its output (it has
  // answered everything) and reaps it. The exit code, -1 after a signal;
  // later calls return the same.
  int finish();
  // The harness's peak resident set in KiB, known once finish() has reaped
  // it; 0 before.
  long peak_rss_kib() const { return peak_rss_kib_; }

 private:
  void read_lines(int fd);
  // Index of the first matching line at or after `from`.
  std::optional<std::size_t> find(const Match& match, std::size_t from,
                                  std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int to_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json::Value> lines_;
  bool output_ended_ = false;
  std::size_t consumed_ = 0;
  std::optional<int> exit_code_;
  long peak_rss_kib_ = 0;
};

}  // namespace helmwise::test
