// Wall time of whole setup runs: the six stages against a loopback gateway
// that answers at once, with the stand-in PowerShell judging a trusted Codex
// package. What remains is Helmwise's own cost: process starts for the
// package checks, the transaction's copies and fsyncs, sealing the key and
// the four atomic writes.
//
//   setup_run_bench [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "setup/router_checks.h"
#include "setup_run/pipeline.h"
#include "support/fake_gateway.h"
#include "support/recording_app.h"
#include "support/setup_fixture.h"
#include "support/temp_home.h"

int main(int argc, char** argv) {
  using namespace helmwise;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

  test::SetupScene scene("sk-bench-key-0123456789", {"bench-a", "bench-b", "bench-c"});

  SetupOptions options;
  options.gateway = scene.gateway.origin();
  options.key = "sk-bench-key-0123456789";
  auto normalized = normalize_setup_options(options);
  if (!normalized) {
    std::fprintf(stderr, "%s\n", normalized.error().c_str());
    return 1;
  }

  std::vector<double> ms;
  for (int i = 0; i <= runs; ++i) {
    test::RecordingApp app;
    const auto start = std::chrono::steady_clock::now();
    OperationResult result = run_setup_pipeline(app, *normalized);
    const auto end = std::chrono::steady_clock::now();
    if (!result.success) {
      std::fprintf(stderr, "run %d failed: %s\n", i,
                   result.error ? result.error->technical.detail.c_str() : "?");
      return 1;
    }
    if (i > 0)
      ms.push_back(
          std::chrono::duration<double, std::milli>(end - start).count());  // run 0 warms up
  }
  std::sort(ms.begin(), ms.end());
  const double per_run_processes =
      static_cast<double>(scene.standins.calls().size()) / static_cast<double>(runs + 1);
  std::printf("setup runs: %d (after one warm-up)\n", runs);
  std::printf("median %.1f ms, min %.1f ms, max %.1f ms\n", ms[ms.size() / 2], ms.front(),
              ms.back());
  std::printf("stand-in processes per run: %.0f, gateway requests: %zu\n", per_run_processes,
              scene.gateway.request_count());
  return 0;
}
