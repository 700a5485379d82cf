/*
 * Runs a child process and talks to it in lines of JSON over two pipes. The test's thread writes
 * to the child's input, while a reader thread parses the output into lines_ and signals changed_.
 * The waiting methods go through find(), which sleeps until a line matches, the output ends or
 * time runs out. finish() shuts down in a fixed order: close the input, wait for the output to
 * end, join the reader, reap the child.
 */
#include "support/harness_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace helmwise::test {

HarnessProcess::HarnessProcess(std::string program, std::vector<std::string> flags) {
  // O_CLOEXEC on all four ends: the dup2 onto 0 and 1 clears it for the
  // harness, and nothing else this process starts keeps a pipe open (a stray
  // write end would stop the harness from ever seeing the end of its input).
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv{program.data()};
  for (auto& f : flags) argv.push_back(f.data());
  argv.push_back(nullptr);
  int spawned = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  EXPECT_EQ(spawned, 0) << program;
  // Keeps finish() from signalling or waiting for a process that was never started.
  if (spawned != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  // Started last, when the mutex, condition and line list that the thread uses, declared after
  // reader_, have been constructed.
  reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
}

HarnessProcess::~HarnessProcess() { EXPECT_EQ(finish(), 0); }

void HarnessProcess::send(const std::string& line) {
  std::string bytes = line + "\n";
  EXPECT_EQ(::write(to_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void HarnessProcess::send(int id, const std::string& cmd, const json::Value& args) {
  json::Value line = json::Value::object();
  line["id"] = id;
  line["cmd"] = cmd;
  line["args"] = args;
  // Indent -1 keeps the object on one line, as the protocol needs, and invalid UTF-8 is replaced
  // instead of throwing.
  send(line.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

std::optional<std::size_t> HarnessProcess::find(const Match& match, std::size_t from,
                                                std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<std::size_t> found;
  // The predicate moves `from` forward, so a line already rejected is not tested again on the next
  // wake-up. It runs with mutex_ held, so a match function must not call lines() or another method
  // that locks.
  changed_.wait_for(lock, wait, [&] {
    for (; from < lines_.size(); ++from) {
      if (match(lines_[from])) {
        found = from;
        return true;
      }
    }
    // No further line can come after the end of the output, so the wait stops early with nothing
    // found.
    return output_ended_;
  });
  return found;
}

json::Value HarnessProcess::wait_for(const Match& match, std::chrono::milliseconds wait) {
  // Searches from the first line and leaves consumed_ alone, so it can find lines that
  // read_until() has already returned, and takes none away from it.
  auto at = find(match, 0, wait);
  EXPECT_TRUE(at) << "no such line";
  if (!at) return json::Value();
  std::lock_guard lock(mutex_);
  return lines_[*at];
}

std::vector<json::Value> HarnessProcess::read_until(const Match& match,
                                                    std::chrono::milliseconds wait) {
  auto at = find(match, consumed_, wait);
  if (!at) ADD_FAILURE() << "the harness did not send the expected line";
  std::lock_guard lock(mutex_);
  std::size_t end = at ? *at + 1 : lines_.size();
  std::vector<json::Value> out(lines_.begin() + static_cast<std::ptrdiff_t>(consumed_),
                               lines_.begin() + static_cast<std::ptrdiff_t>(end));
  consumed_ = end;
  return out;
}

HarnessProcess::Match HarnessProcess::answer_to(int id) {
  return [id](const json::Value& l) { return l.contains("id") && l["id"] == id; };
}

std::vector<json::Value> HarnessProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

int HarnessProcess::finish() {
  if (exit_code_) return *exit_code_;
  // End of input is what tells the harness to finish. Setting to_ to -1 marks the descriptor as
  // closed.
  if (to_ >= 0) ::close(to_);
  to_ = -1;
  {
    std::unique_lock lock(mutex_);
    bool ended = changed_.wait_for(lock, kDefaultWait, [&] { return output_ended_; });
    EXPECT_TRUE(ended) << "the harness did not end its output";
    // A hung harness is killed so the reader can see the end of its output.
    if (!ended && pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Joined only after the output has ended or the child was killed; otherwise read() could block
  // here without limit.
  reader_.join();
  int status = 0;
  struct rusage usage {};
  // wait4 rather than waitpid, because it also reports the child's resource usage.
  if (pid_ > 0 && ::wait4(pid_, &status, 0, &usage) == pid_) peak_rss_kib_ = usage.ru_maxrss;
  exit_code_ = pid_ > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *exit_code_;
}

void HarnessProcess::read_lines(int fd) {
  std::string pending;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // One read may bring several lines or part of one. Whole lines are cut off the front, and the
    // rest waits in `pending` for more bytes.
    while ((nl = pending.find('\n')) != std::string::npos) {
      auto line = json::parse(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      EXPECT_TRUE(line.ok()) << line.error();
      std::lock_guard lock(mutex_);
      if (line) lines_.push_back(std::move(*line));
      changed_.notify_all();
    }
  }
  ::close(fd);
  // Set after the last line was stored, so a waiter that sees the flag also sees every stored
  // line.
  std::lock_guard lock(mutex_);
  output_ended_ = true;
  changed_.notify_all();
}

}  // namespace helmwise::test
