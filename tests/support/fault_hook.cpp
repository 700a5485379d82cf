/*
 * Routes the file system layer's plain function hook to a std::function that lives as long as a
 * scope object. The callable is kept in a global, because a function pointer cannot carry state.
 */
#include "support/fault_hook.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace helmwise::test {
namespace {

// os::FaultHook is a plain function; this one forwards to the scope's hook.
ScopedFaultHook::Hook g_hook;
std::atomic<bool> g_installed{false};

int forward(std::string_view step, const std::filesystem::path& path) { return g_hook(step, path); }

}  // namespace

ScopedFaultHook::ScopedFaultHook(Hook hook) {
  if (g_installed.exchange(true)) ADD_FAILURE() << "a fault hook is already installed";
  g_hook = std::move(hook);
  os::set_fault_hook(forward);
}

ScopedFaultHook::ScopedFaultHook(FailStep plan)
    : ScopedFaultHook([plan = std::move(plan), seen = std::make_shared<std::atomic<int>>(0)](
                          std::string_view step, const std::filesystem::path& path) {
        if (step != plan.step) return 0;
        if (!plan.file_name.empty() && path.filename() != plan.file_name) return 0;
        // With times 2, fetch_add returns 0 and 1 for the calls that fail, then 2, which lets the
        // step through.
        if (plan.times > 0 && seen->fetch_add(1) >= plan.times) return 0;
        return plan.err;
      }) {}

ScopedFaultHook::~ScopedFaultHook() {
  // Unhooks first, so that forward() is not left installed over an empty g_hook.
  os::set_fault_hook(nullptr);
  g_hook = nullptr;
  g_installed = false;
}

}  // namespace helmwise::test
