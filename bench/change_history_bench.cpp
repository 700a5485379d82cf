// The cost of a change against the length of the history: snapshots are
// kept for ever, so a disconnect that has nothing to remove and a whole
// setup run must cost the same at 3,000 snapshots as at 2. Each figure is
// the median over the runs; the run fails when a ratio exceeds its bound.
//
//   change_history_bench [runs]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/app_paths.h"
#include "common/identifiers.h"
#include "setup/router_checks.h"
#include "setup_run/pipeline.h"
#include "support/fake_gateway.h"
#include "support/recording_app.h"
#include "support/setup_fixture.h"
#include "support/temp_home.h"
#include "transactions/records.h"
#include "transactions/recovery.h"
#include "transactions/restore.h"

namespace {
using namespace helmwise;

constexpr double kBound = 1.5;

struct Figures {
  double disconnect_ms = 0;
  double setup_ms = 0;
};

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

double median_ms(int runs, const std::function<bool()>& once) {
  std::vector<double> ms;
  for (int i = 0; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!once()) return -1;
    const auto end = std::chrono::steady_clock::now();
    if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  return median(std::move(ms));
}

// A history of `snapshots` committed snapshots as the program leaves them:
// real setups first and last, copies of a real manifest between, each in a
// folder of a transaction id's form (the form the sweep looks into).
bool figures_at(std::int64_t snapshots, int runs, Figures& out) {
  test::SetupScene scene("sk-bench-key-0123456789", {"bench-a"});
  SetupOptions options;
  options.gateway = scene.gateway.origin();
  options.key = "sk-bench-key-0123456789";
  auto normalized = normalize_setup_options(options);
  if (!normalized) return false;
  auto setup = [&] {
    test::RecordingApp app;
    OperationResult result = run_setup_pipeline(app, *normalized);
    if (!result.success) {
      std::fprintf(stderr, "setup failed: %s\n",
                   result.error ? result.error->technical.detail.c_str() : "?");
    }
    return result.success;
  };
  const AppPaths paths = *resolve_app_paths();
  test::write_text(paths.codexConfigPath, "model = \"mine\"\n");
  if (!setup()) return false;

  const auto folder = paths.stateDir / kSnapshotsFolder;
  auto last = load_last_transaction(paths.stateDir);
  if (!last || !*last) return false;
  auto first = load_transaction_manifest((*last)->manifestPath);
  if (!first) return false;
  TransactionManifest copy = *first;
  for (std::int64_t i = 2; i < snapshots; ++i) {
    copy.transactionId = new_uuid_string();
    copy.createdOrder = std::to_string(std::stoll(first->createdOrder) - i * 1000000000LL);
    test::write_text(folder / copy.transactionId / kManifestFile,
                     serialize_transaction_manifest(copy) + "\n");
  }
  if (!setup()) return false;

  // Nothing to remove: Codex's settings hold nothing of Helmwise's.
  test::write_text(paths.codexConfigPath, "model = \"mine\"\n");
  out.disconnect_ms = median_ms(runs, [] {
    auto done = disconnect_from_router();
    return done.ok() && !done->changed;
  });
  out.setup_ms = median_ms(runs / 4 + 1, setup);
  return out.disconnect_ms >= 0 && out.setup_ms >= 0;
}

bool report(const char* what, double few, double many) {
  const double ratio = many / few;
  std::printf("%-32s %8.2f ms at 2, %8.2f ms at 3000 snapshots; ratio: %.2fx (bound %.1fx)\n", what,
              few, many, ratio, kBound);
  return ratio <= kBound;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : 200;
  Figures few, many;
  if (!figures_at(2, runs, few) || !figures_at(3000, runs, many)) {
    std::fprintf(stderr, "could not measure the changes\n");
    return 1;
  }
  bool ok = report("disconnect, nothing to remove:", few.disconnect_ms, many.disconnect_ms);
  ok = report("setup:", few.setup_ms, many.setup_ms) && ok;
  return ok ? 0 : 1;
}
