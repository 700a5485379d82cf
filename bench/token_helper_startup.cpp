// Whole-process start-up cost of the token helper against the least a
// program linked as it is can do (PIE, full RELRO, BIND_NOW, the shared C++
// runtime and libcrypto; one call into each, one line printed). Codex runs
// the helper often, so it must stay close to that floor: within 1.5x.
//
//   token_helper_startup <helmwise executable> [runs]

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "setup/gateway_key.h"
#include "setup/gateway_secret.h"

extern char** environ;

namespace {

double run_once(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s exited with %d\n", argv[0], status);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The two programs' medians, their runs taken in turn, so that the load of
// a busy machine falls on both alike.
std::pair<double, double> median_ms(const std::vector<std::string>& first,
                                    const std::vector<std::string>& second, int runs) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(run_once(first));
    b.push_back(run_once(second));
  }
  return {median(std::move(a)), median(std::move(b))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <helmwise> [runs]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 200;

  // A home of its own with a real sealed key, as the setup leaves it.
  char tmpl[] = "/tmp/helmwise-bench-XXXXXX";
  std::filesystem::path root = mkdtemp(tmpl);
  setenv("HOME", root.c_str(), 1);
  setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  unsetenv("DISPLAY");
  const std::string gateway = "http://127.0.0.1:11434/v1";
  auto sealed = helmwise::protect_gateway_key("sk-benchmark-key", gateway);
  if (!sealed) {
    std::fprintf(stderr, "%s\n", sealed.error().c_str());
    return 1;
  }
  std::ofstream(root / "router-key.secret", std::ios::binary) << sealed->bytes;
  std::ofstream(root / "config.json")
      << R"({"version":"0.9.16","providerId":"helmwise_router","providerDisplayName":"Helmwise Router",)"
      << R"("model":"m","gatewayBaseUrl":")" << gateway << R"(","tokenMode":"static",)"
      << R"("wireApi":"responses","availableModels":["m"],"keyPath":")"
      << (root / "router-key.secret").string() << R"(","secretStorage":"dpapi","installedAt":"1"})"
      << "\n";

  std::vector<std::string> baseline{BENCH_BASELINE};
  std::vector<std::string> helper{argv[1], "--helmwise-token-helper",
                                  (root / "config.json").string(),
                                  std::string(helmwise::kTokenHelperGatewayPrefix) + gateway};
  run_once(baseline);
  run_once(helper);
  auto [b, h] = median_ms(baseline, helper, runs);
  constexpr double kBound = 1.5;
  std::printf("minimal program (same linking, libcrypto + libstdc++): %.3f ms\n", b);
  std::printf("token helper (sealed key):                            %.3f ms\n", h);
  std::printf("ratio: %.2fx (bound %.1fx)\n", h / b, kBound);
  std::filesystem::remove_all(root);
  return h / b <= kBound ? 0 : 1;
}
