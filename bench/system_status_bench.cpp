// One status read as the page's get_system_status runs it: recovery check,
// the package-evidence run (the stand-in powershell.exe), the settings
// comparison, one model-list call to a loopback gateway that answers at
// once, and the snapshot search, over a saved routing state. The arguments
// are the number of committed snapshots on record, the bytes of other
// settings that Codex's config.toml holds besides the managed ones, and
// whether a setup was killed before (the reads after it, and the first one,
// which settles what the kill left).
//
//   system_status_bench [--benchmark_* options]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "common/identifiers.h"
#include "diagnostics/system_status.h"
#include "setup/codex_config.h"
#include "setup/install_state.h"
#include "support/fake_gateway.h"
#include "support/standins.h"
#include "support/temp_home.h"
#include "transactions/records.h"
#include "transactions/recovery.h"
#include "transactions/transaction.h"

namespace {
using namespace helmwise;

// `count` committed snapshots as the program leaves them: copies of a real
// one taken earlier, then one more real transaction, which takes the copies
// into the order index.
bool store_snapshots(const AppPaths& paths, std::int64_t count) {
  const auto files = managed_file_set(paths);
  auto first = begin_transaction(paths.stateDir, "bench-first", "configure", "2026-01-01T00:00:00Z",
                                 "0.9.16", files);
  if (!first || !commit_transaction(*first, "2026-01-01T00:00:01Z")) return false;
  TransactionManifest copy = first->manifest;
  const auto snapshots = paths.stateDir / kSnapshotsFolder;
  for (std::int64_t i = 2; i < count; ++i) {
    copy.transactionId = "bench-" + std::to_string(i);
    copy.createdOrder = std::to_string(std::stoll(first->manifest.createdOrder) - i * 1000000000LL);
    test::write_text(snapshots / copy.transactionId / kManifestFile,
                     serialize_transaction_manifest(copy) + "\n");
  }
  auto newest = begin_transaction(paths.stateDir, "bench-newest", "configure",
                                  "2026-01-01T00:00:02Z", "0.9.16", files);
  return newest && commit_transaction(*newest, "2026-01-01T00:00:03Z");
}

// What a setup killed in its configure stage leaves before the order index
// took its snapshot: the snapshot folder with its manifest and, killed after
// the marker, the marker with config.toml half written (`after_marker`), else
// no marker (killed between the manifest and the marker).
bool plant_killed_setup(const AppPaths& paths, bool after_marker) {
  const std::string id = new_uuid_string();
  auto open = snapshot_managed_files(
      managed_file_set(paths), paths.stateDir / kSnapshotsFolder / id, id, "configure",
      "2026-01-01T00:00:04Z", "0.9.16", paths.stateDir / kActiveTransactionFile, paths.stateDir);
  if (!open) return false;
  if (!after_marker) return clear_active_transaction(paths.stateDir).ok();
  open->manifest.status = TransactionStatus::Writing;
  if (!save_transaction_manifest(open->manifestPath, open->manifest)) return false;
  return write_file_atomically(paths.codexConfigPath, "model = \"half\"\n").ok();
}

// A saved routing state behind the stand-ins and a loopback gateway, with
// `snapshots` committed snapshots and `extra` bytes of other settings.
struct StatusMachine {
  test::TempHome home;
  test::Standins standins{home};
  test::FakeGateway gateway;
  std::optional<AppPaths> paths;
  std::string error;
  const os::MachineFacts windows{"Windows", "x86_64"};

  StatusMachine(std::int64_t snapshots, std::size_t extra) {
    auto evidence = test::trusted_evidence(test::make_codex_executable(home.root()));
    standins.set_scenario({{"powershell.exe", {{"evidence", test::evidence_response(evidence)}}}});
    gateway.on_models(test::json(200, test::models_list({"m-1", "m-2", "m-3"})));
    auto resolved = resolve_app_paths();
    if (!resolved) {
      error = resolved.error();
      return;
    }
    paths = *resolved;
    InstallState saved;
    saved.version = "0.9.16";
    saved.providerId = "helmwise_router";
    saved.providerDisplayName = "Helmwise Router";
    saved.model = "m-1";
    saved.gatewayBaseUrl = gateway.base_url();
    saved.tokenMode = "static";
    saved.wireApi = "responses";
    saved.keyPath = path_to_text(paths->stateDir / kRouterSecretFile);
    saved.secretStorage = "plain";
    saved.responsesVerifiedAt = "2026-01-01T00:00:00Z";
    saved.installedAt = "2026-01-01T00:00:00Z";
    test::write_text(paths->stateDir / kRouterSecretFile, "sk-bench-key");
    if (!save_install_state(paths->stateDir, saved) ||
        !write_codex_config(paths->codexConfigPath, saved,
                            TokenHelperCommand{"/opt/helmwise/helmwise", {kTokenHelperSwitch}})) {
      error = "could not save the routing state";
      return;
    }
    if (extra > 0) {
      std::string text = test::read_text(paths->codexConfigPath) + "\n";
      for (int i = 0; text.size() < extra; ++i) {
        text += "[projects.\"/home/user/project-" + std::to_string(i) +
                "\"]\ntrust_level = \"trusted\"\n";
      }
      test::write_text(paths->codexConfigPath, text);
    }
    if (snapshots > 0 && !store_snapshots(*paths, snapshots)) error = "could not commit a snapshot";
  }

  // One status read; false (with the reason in `error`) unless it is ready.
  bool read(benchmark::State& state) {
    // The stand-in reads its whole call record on every start; keep it short
    // so the figure does not grow with the iteration count.
    state.PauseTiming();
    std::filesystem::remove(standins.dir() / "calls.jsonl");
    state.ResumeTiming();
    auto overview = build_system_status(windows);
    if (!overview || !overview->ready()) {
      error = overview ? "status not ready" : overview.error();
      return false;
    }
    benchmark::DoNotOptimize(overview);
    return true;
  }
};

void BM_BuildSystemStatus(benchmark::State& state) {
  StatusMachine machine(state.range(0), static_cast<std::size_t>(state.range(1)));
  if (!machine.error.empty()) return state.SkipWithError(machine.error.c_str());
  if (const auto killed = state.range(2); killed > 0) {
    // The read right after the kill settles it (BM_FirstStatusReadAfterAKill);
    // the figure is that of every read after.
    if (!plant_killed_setup(*machine.paths, killed == 1) || !build_system_status(machine.windows)) {
      return state.SkipWithError("could not leave a killed setup behind");
    }
  }
  for (auto _ : state) {
    if (!machine.read(state)) return state.SkipWithError(machine.error.c_str());
  }
}
// killed: 0 none; a setup killed in its configure stage before the order
// index took its snapshot, 1 after its marker, 2 before it.
BENCHMARK(BM_BuildSystemStatus)
    ->ArgNames({"snapshots", "config_bytes", "killed"})
    ->Args({0, 0, 0})
    ->Args({10000, 0, 0})
    ->Args({10000, 0, 1})
    ->Args({10000, 0, 2})
    ->Args({0, 1 << 20, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

// The read that meets what the kill left: it rolls back or removes the
// killed setup's snapshot and repairs the order index.
void BM_FirstStatusReadAfterAKill(benchmark::State& state) {
  StatusMachine machine(state.range(0), 0);
  if (!machine.error.empty()) return state.SkipWithError(machine.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    const bool planted = plant_killed_setup(*machine.paths, state.range(1) == 1);
    state.ResumeTiming();
    if (!planted) return state.SkipWithError("could not leave a killed setup behind");
    if (!machine.read(state)) return state.SkipWithError(machine.error.c_str());
  }
}
BENCHMARK(BM_FirstStatusReadAfterAKill)
    ->ArgNames({"snapshots", "killed"})
    ->Args({0, 1})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

// The snapshot search alone, over the same stored snapshots, with the order
// index and without it.
void BM_FindLatestCommittedSnapshot(benchmark::State& state) {
  test::TempHome home;
  auto paths = resolve_app_paths();
  if (!paths) {
    state.SkipWithError(paths.error().c_str());
    return;
  }
  const auto files = managed_file_set(*paths);
  if (const auto count = state.range(0); count > 0) {
    if (!store_snapshots(*paths, count)) {
      state.SkipWithError("could not commit a snapshot");
      return;
    }
  }
  // Without the index: every manifest is read, as before the index.
  if (state.range(1) == 0) std::filesystem::remove(paths->stateDir / "snapshot-order.log");
  for (auto _ : state) {
    auto found = find_latest_committed_snapshot(paths->stateDir, files);
    if (!found || (state.range(0) > 0 && !*found)) {
      state.SkipWithError("no snapshot found");
      return;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindLatestCommittedSnapshot)
    ->ArgNames({"snapshots", "index"})
    ->Args({0, 1})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
