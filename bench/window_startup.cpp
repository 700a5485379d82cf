// The window's start-up: time from starting the process to the page's
// first answered bridge call, and the main process's resident memory once
// it has been idle for a while. Needs an X display (run under xvfb-run).
//
//   window_startup <helmwise executable> [runs] [idle seconds]
//
// The first run starts on a fresh home (the version refresh clears the web
// view's data and reloads the page); the others start as after an earlier
// run of the same version.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;

struct Sample {
  double first_answer_ms = 0;
  long rss_kib = 0;           // the main process
  long anon_kib = 0;          // of which its own (not file-backed) pages
  long children_rss_kib = 0;  // the web view's helper processes
};

// A field of /proc/<pid>/status in KiB ("VmRSS:", "RssAnon:").
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return 0;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child;
  while (list >> child) out.push_back(child);
  return out;
}

std::optional<Sample> run_once(const std::string& exe, int idle_seconds) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
  auto start = Clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return std::nullopt;
  }

  const std::string marker = "helmwise-trace: answered";
  std::string seen;
  std::optional<Sample> sample;
  auto deadline = start + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    pollfd pfd{pipefd[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find(marker) != std::string::npos) {
      sample.emplace();
      sample->first_answer_ms =
          std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
  }
  if (sample) {
    // Keep draining the trace while the process idles, so it never blocks.
    auto idle_end = Clock::now() + std::chrono::seconds(idle_seconds);
    while (Clock::now() < idle_end) {
      pollfd pfd{pipefd[0], POLLIN, 0};
      if (poll(&pfd, 1, 100) > 0) {
        char buf[4096];
        if (read(pipefd[0], buf, sizeof buf) <= 0) break;
      }
    }
    sample->rss_kib = status_kib(pid, "VmRSS:");
    sample->anon_kib = status_kib(pid, "RssAnon:");
    for (pid_t child : children_of(pid)) sample->children_rss_kib += status_kib(child, "VmRSS:");
  } else {
    std::fprintf(stderr, "no answered call within 60 s:\n%s\n", seen.c_str());
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipefd[0]);
  // The web view's helpers end with their parent; give them a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <helmwise> [runs] [idle seconds]\n", argv[0]);
    return 2;
  }
  if (!getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X display: run under xvfb-run -a\n");
    return 2;
  }
  int runs = argc > 2 ? std::max(2, std::atoi(argv[2])) : 6;
  int idle = argc > 3 ? std::atoi(argv[3]) : 5;

  char tmpl[] = "/tmp/helmwise-window-bench-XXXXXX";
  std::filesystem::path root = mkdtemp(tmpl);
  std::filesystem::create_directories(root / "home");
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  setenv("XDG_DOWNLOAD_DIR", (root / "downloads").c_str(), 1);
  setenv("HELMWISE_DESKTOP_TRACE", "1", 1);

  std::vector<Sample> samples;
  for (int i = 0; i < runs; ++i) {
    auto sample = run_once(argv[1], idle);
    if (!sample) return 1;
    samples.push_back(*sample);
  }
  std::filesystem::remove_all(root);

  std::vector<double> warm_ms, warm_rss, warm_anon, warm_children;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    warm_ms.push_back(samples[i].first_answer_ms);
    warm_rss.push_back(static_cast<double>(samples[i].rss_kib));
    warm_anon.push_back(static_cast<double>(samples[i].anon_kib));
    warm_children.push_back(static_cast<double>(samples[i].children_rss_kib));
  }
  std::printf("first start (data cleared, page reloaded): first answered call %.1f ms\n",
              samples[0].first_answer_ms);
  std::printf("later starts (median of %zu): first answered call %.1f ms\n", warm_ms.size(),
              median(warm_ms));
  std::printf(
      "main process resident memory after %d s idle: %.1f MiB (median), %.1f MiB of it "
      "anonymous\n",
      idle, median(warm_rss) / 1024.0, median(warm_anon) / 1024.0);
  std::printf("web view helper processes, resident memory: %.1f MiB (median, for reference)\n",
              median(warm_children) / 1024.0);
  return 0;
}
