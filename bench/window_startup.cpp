// The window's start-up against a bare WebKitGTK program (webkit_baseline:
// a window, a tiny page from a custom scheme, one script message), both
// under the same X server, interleaved run by run. Needs an X display (run
// under xvfb-run).
//
//   window_startup <helmwise executable> <webkit_baseline executable> [runs] [idle seconds]
//
// For each program: `runs` first starts, each on a fresh home, and `runs`
// later starts on a home an earlier run has used. Measured: the time from
// starting the process to Helmwise's first useful answer (the first
// get_system_status answered, not refused) or to the bare program's message;
// after `idle seconds` of a later start, the web process's anonymous memory
// and the main process's resident memory. Printed: each figure's median and
// range, and the runs' Helmwise-over-bare ratios, pair by pair. Where
// Helmwise chose CPU painting (no GPU to open), the bare program's memory is
// measured a second time painting the same way, for the page's own share.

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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Program {
  const char* name;
  std::string exe;
  std::vector<std::string> args;
  std::string marker;                 // the line on standard error that ends the wait
  std::vector<std::string> env = {};  // added to the environment
};

constexpr const char* kCpuPaintingTrace = "helmwise-trace: painting on the CPU";

struct Sample {
  double answer_ms = 0;
  long rss_kib = 0;           // the main process
  long anon_kib = 0;          // of which its own (not file-backed) pages
  long web_anon_kib = 0;      // the web process's anonymous memory
  bool cpu_painting = false;  // Helmwise said it chose CPU painting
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

// "Anonymous:" of /proc/<pid>/smaps_rollup, in KiB.
long anonymous_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  const std::string field = "Anonymous:";
  while (std::getline(rollup, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return 0;
}

std::string command_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Every process below `pid`, whichever of its threads started it.
void descendants(pid_t pid, std::vector<pid_t>& out) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream list(task.path() / "children");
    pid_t child;
    while (list >> child) {
      out.push_back(child);
      descendants(child, out);
    }
  }
}

long web_process_anon_kib(pid_t pid) {
  std::vector<pid_t> all;
  descendants(pid, all);
  long total = 0;
  for (pid_t p : all) {
    if (command_name(p).rfind("WebKitWebProces", 0) == 0) total += anonymous_kib(p);
  }
  return total;
}

// The environment of a run: the caller's, with every per-user folder in `home`.
std::vector<std::string> run_environment(const fs::path& home, const Program& program) {
  const char* replaced[] = {"HOME=",
                            "LOCALAPPDATA=",
                            "XDG_DATA_HOME=",
                            "XDG_CACHE_HOME=",
                            "XDG_CONFIG_HOME=",
                            "XDG_DOWNLOAD_DIR=",
                            "HELMWISE_DESKTOP_TRACE="};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool keep = true;
    for (const char* prefix : replaced)
      keep = keep && std::strncmp(*e, prefix, std::strlen(prefix)) != 0;
    if (keep) env.emplace_back(*e);
  }
  env.push_back("HOME=" + (home / "home").string());
  env.push_back("LOCALAPPDATA=" + (home / "local").string());
  env.push_back("XDG_DATA_HOME=" + (home / "home/.local/share").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "home/.cache").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "home/.config").string());
  env.push_back("XDG_DOWNLOAD_DIR=" + (home / "downloads").string());
  env.push_back("HELMWISE_DESKTOP_TRACE=1");
  env.insert(env.end(), program.env.begin(), program.env.end());
  return env;
}

std::optional<Sample> run_once(const Program& program, const fs::path& home, int idle_seconds) {
  fs::create_directories(home / "home");
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> argv{const_cast<char*>(program.exe.c_str())};
  for (const auto& arg : program.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = run_environment(home, program);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, program.exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return std::nullopt;
  }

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
    if (seen.find(program.marker) != std::string::npos) {
      sample.emplace();
      sample->answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      sample->cpu_painting = seen.find(kCpuPaintingTrace) != std::string::npos;
      break;
    }
  }
  if (sample && idle_seconds > 0) {
    // Keep draining standard error while the process idles, so it never blocks.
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
    sample->web_anon_kib = web_process_anon_kib(pid);
  } else if (!sample) {
    std::fprintf(stderr, "%s: no \"%s\" within 60 s:\n%s\n", program.name, program.marker.c_str(),
                 seen.c_str());
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipefd[0]);
  // The web view's helpers end with their parent; give them a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return sample;
}

// The single-instance name is per user: a start that meets another
// Helmwise of the same user (a test running beside the benchmark) hands over
// and ends without an answer. Such a start is tried again.
std::optional<Sample> measure(const Program& program, const fs::path& home, int idle_seconds,
                              bool fresh) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (fresh) fs::remove_all(home);
    if (auto sample = run_once(program, home, idle_seconds)) return sample;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return std::nullopt;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median (lowest-highest)", each value over `scale`.
std::string spread(const std::vector<double>& v, double scale, const char* format) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const std::string f = std::string(format) + " (" + format + "-" + format + ")";
  char text[128];
  std::snprintf(text, sizeof text, f.c_str(), median(v) / scale, *lo / scale, *hi / scale);
  return text;
}

// Each run's Helmwise figure over the bare program's of the same run.
std::vector<double> pair_ratios(const std::vector<double>& helmwise,
                                const std::vector<double>& bare) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < helmwise.size() && i < bare.size(); ++i)
    ratios.push_back(helmwise[i] / bare[i]);
  return ratios;
}

// The one-minute load average: how quiet the machine was.
double load_average() {
  std::ifstream loadavg("/proc/loadavg");
  double one = 0;
  loadavg >> one;
  return one;
}

struct Series {
  std::vector<double> first_ms, later_ms, web_anon, rss, anon;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <helmwise> <webkit_baseline> [runs] [idle seconds]\n", argv[0]);
    return 2;
  }
  if (!getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X display: run under xvfb-run -a\n");
    return 2;
  }
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  int idle = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

  const Program programs[3] = {
      {"helmwise", argv[1], {}, "helmwise-trace: answered get_system_status ok"},
      {"webkit_baseline", argv[2], {"--stay"}, "webkit-baseline: message received"},
      {"webkit_baseline_cpu",
       argv[2],
       {"--stay"},
       "webkit-baseline: message received",
       {"WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"}},
  };
  const double load_before = load_average();
  char tmpl[] = "/tmp/helmwise-window-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  Series series[3];

  // One start of each leaves the home the later starts reuse.
  bool cpu_painting = false;
  for (int p = 0; p < 3; ++p) {
    if (p == 2 && !cpu_painting) break;
    auto sample = measure(programs[p], root / programs[p].name / "reused", 0, false);
    if (!sample) return 1;
    if (p == 0) cpu_painting = sample->cpu_painting;
  }
  const int later_programs = cpu_painting ? 3 : 2;
  for (int i = 0; i < runs; ++i) {
    // Alternate which program goes first, so neither always follows the other.
    for (int k = 0; k < 2; ++k) {
      int p = (i + k) % 2;
      fs::path fresh = root / programs[p].name / ("fresh-" + std::to_string(i));
      auto first = measure(programs[p], fresh, 0, true);
      if (!first) return 1;
      series[p].first_ms.push_back(first->answer_ms);
      fs::remove_all(fresh);
    }
    for (int k = 0; k < later_programs; ++k) {
      int p = (i + k) % later_programs;
      auto later = measure(programs[p], root / programs[p].name / "reused", idle, false);
      if (!later) return 1;
      series[p].later_ms.push_back(later->answer_ms);
      series[p].web_anon.push_back(static_cast<double>(later->web_anon_kib));
      series[p].rss.push_back(static_cast<double>(later->rss_kib));
      series[p].anon.push_back(static_cast<double>(later->anon_kib));
    }
  }
  fs::remove_all(root);

  const Series& h = series[0];
  const Series& b = series[1];
  const double load_after = load_average();
  std::printf("%d runs of each, interleaved (load %.1f-%.1f); median (lowest-highest)\n", runs,
              std::min(load_before, load_after), std::max(load_before, load_after));
  std::printf(
      "first start (fresh home): first useful answer %s ms, bare WebKitGTK message %s ms; "
      "pair by pair %sx\n",
      spread(h.first_ms, 1, "%.0f").c_str(), spread(b.first_ms, 1, "%.0f").c_str(),
      spread(pair_ratios(h.first_ms, b.first_ms), 1, "%.2f").c_str());
  std::printf(
      "later start (reused home): first useful answer %s ms, bare WebKitGTK message %s ms; "
      "pair by pair %sx\n",
      spread(h.later_ms, 1, "%.0f").c_str(), spread(b.later_ms, 1, "%.0f").c_str(),
      spread(pair_ratios(h.later_ms, b.later_ms), 1, "%.2f").c_str());
  std::printf(
      "web process anonymous memory after %d s idle: %s MiB, bare WebKitGTK %s MiB; "
      "pair by pair %sx\n",
      idle, spread(h.web_anon, 1024, "%.1f").c_str(), spread(b.web_anon, 1024, "%.1f").c_str(),
      spread(pair_ratios(h.web_anon, b.web_anon), 1, "%.2f").c_str());
  std::printf(
      "main process resident memory after %d s idle: %s MiB (%s MiB anonymous), bare WebKitGTK "
      "%s MiB\n",
      idle, spread(h.rss, 1024, "%.1f").c_str(), spread(h.anon, 1024, "%.1f").c_str(),
      spread(b.rss, 1024, "%.1f").c_str());
  if (cpu_painting) {
    const Series& c = series[2];
    std::printf(
        "Helmwise painted on the CPU (no GPU to open); the bare WebKitGTK web process painting so "
        "too: %s MiB; pair by pair %sx\n",
        spread(c.web_anon, 1024, "%.1f").c_str(),
        spread(pair_ratios(h.web_anon, c.web_anon), 1, "%.2f").c_str());
  }
  return 0;
}
