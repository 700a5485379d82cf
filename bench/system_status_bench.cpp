// One status read as the page's get_system_status runs it: recovery check,
// the package-evidence run (the stand-in powershell.exe), the settings
// comparison, one model-list call to a loopback gateway that answers at
// once, and the snapshot search, over a saved routing state.
//
//   system_status_bench [--benchmark_* options]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/atomic_write.h"
#include "diagnostics/system_status.h"
#include "setup/codex_config.h"
#include "setup/install_state.h"
#include "setup/paths.h"
#include "support/fake_gateway.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace {
using namespace helmwise;

void BM_BuildSystemStatus(benchmark::State& state) {
  test::TempHome home;
  test::Standins standins(home);
  auto evidence = test::trusted_evidence(test::make_codex_executable(home.root()));
  standins.set_scenario({{"powershell.exe", {{"evidence", test::evidence_response(evidence)}}}});
  test::FakeGateway gateway;
  gateway.on_models(test::json(200, test::models_list({"m-1", "m-2", "m-3"})));

  auto paths = resolve_app_paths();
  if (!paths) {
    state.SkipWithError(paths.error().c_str());
    return;
  }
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
    state.SkipWithError("could not save the routing state");
    return;
  }

  const os::PlatformFacts windows{"Windows", "x86_64"};
  const auto calls = standins.dir() / "calls.jsonl";
  for (auto _ : state) {
    // The stand-in reads its whole call record on every start; keep it short
    // so the figure does not grow with the iteration count.
    state.PauseTiming();
    std::filesystem::remove(calls);
    state.ResumeTiming();
    auto overview = build_system_status(windows);
    if (!overview || !overview->ready) {
      state.SkipWithError(overview ? "status not ready" : overview.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(overview);
  }
}
BENCHMARK(BM_BuildSystemStatus)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
