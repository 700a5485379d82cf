#include "shell/app_entry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/app_paths.h"
#include "os/fs.h"
#include "os/module.h"
#include "os/single_instance.h"
#include "shell/window_entry.h"

namespace helmwise {
namespace {

constexpr int kFocusAttempts = 40;
constexpr std::chrono::milliseconds kFocusInterval{125};

[[noreturn]] void fail_start(const char* detail) {
  std::fprintf(stderr, "error while running Helmwise app: %s\n", detail);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

os::InstanceClaim claim_preflight_guard() {
  auto folder = open_run_folder();
  if (!folder) return {};
  return os::claim_instance(*folder, kPreflightName);
}

bool acquire_preflight_lock(os::InstanceClaim& claim) {
  claim = claim_preflight_guard();
  if (claim.role != os::InstanceRole::secondary) return true;
  auto folder = open_run_folder();
  if (!folder) return true;
  // A holder of another user in our own folder could only be root's: it is
  // told nothing, and it must not keep us from starting.
  return os::signal_running_instance(*folder, kPreflightName, kFocusAttempts, kFocusInterval) ==
         os::SignalOutcome::foreign_owner;
}

void run_app(int argc, char** argv, os::File instance_socket) {
  auto exe = os::current_executable();
  if (!exe) fail_start(exe.error().c_str());
  // Kept loaded for the life of the process: the window runs from it until _Exit.
  auto module = os::Module::load(exe->parent_path() / kWindowModuleFile);
  if (!module) fail_start(module.error().c_str());
  auto symbol = module->symbol(kWindowEntrySymbol);
  if (!symbol) fail_start(symbol.error().c_str());
  auto entry = reinterpret_cast<WindowEntry>(*symbol);
  int code = entry(argc, argv, &instance_socket);
  // Nothing of ours runs at exit: command work still running on other
  // threads is dropped, not waited for.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

int run_application(int argc, char** argv) {
  // Kept for the life of the process: its lock is the guard.
  static os::InstanceClaim claim;
  if (!acquire_preflight_lock(claim)) return 0;
  run_app(argc, argv, std::move(claim.socket));
}

}  // namespace helmwise
