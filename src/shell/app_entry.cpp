#include "shell/app_entry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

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

bool acquire_preflight_lock(os::File& instance_socket) {
  instance_socket = os::File();
  os::InstanceClaim claim = os::claim_instance(kPreflightName);
  switch (claim.role) {
    case os::InstanceRole::primary:
      instance_socket = std::move(claim.socket);
      return true;
    case os::InstanceRole::unguarded:
      return true;
    case os::InstanceRole::secondary:
      break;
  }
  // Another user's process holds our name: it may not be told anything,
  // and it must not keep us from starting.
  return os::signal_running_instance(kPreflightName, kFocusAttempts, kFocusInterval) ==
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
  os::File instance_socket;
  if (!acquire_preflight_lock(instance_socket)) return 0;
  run_app(argc, argv, std::move(instance_socket));
}

}  // namespace helmwise
