#include "setup/user_lock.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/app_paths.h"

namespace helmwise {
namespace {

// How often a waiting operation looks again.
constexpr std::chrono::milliseconds kPollInterval{20};

// The thread of this process's gated operation that holds the lock. The gate
// admits one such operation at a time, so there is at most one.
std::mutex g_holder_mutex;
std::optional<std::thread::id> g_holder;

bool this_thread_holds() {
  std::lock_guard lock(g_holder_mutex);
  return g_holder == std::this_thread::get_id();
}

// The lock file, or nothing when it cannot be had.
std::optional<os::LockFile> open_user_lock_file() {
  auto folder = open_run_folder();
  if (!folder) return std::nullopt;
  auto file = os::open_lock_file(*folder, kUserLockFile);
  if (!file) return std::nullopt;
  return std::move(*file);
}

}  // namespace

UserLockHold::UserLockHold(os::LockFile file, bool owner) : file_(std::move(file)), owner_(owner) {
  if (!owner_) return;
  std::lock_guard lock(g_holder_mutex);
  g_holder = std::this_thread::get_id();
}

UserLockHold::UserLockHold(UserLockHold&& other) noexcept
    : file_(std::move(other.file_)), owner_(other.owner_) {
  other.owner_ = false;
}

UserLockHold& UserLockHold::operator=(UserLockHold&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    owner_ = other.owner_;
    other.owner_ = false;
  }
  return *this;
}

void UserLockHold::release() {
  if (owner_) {
    std::lock_guard lock(g_holder_mutex);
    g_holder.reset();
    owner_ = false;
  }
  file_.close();
}

Result<UserLockHold> acquire_user_lock(std::chrono::nanoseconds wait, const os::Clock& clock) {
  auto file = open_user_lock_file();
  if (!file) return UserLockHold();
  const auto deadline = clock.steady_now() + wait;
  while (true) {
    auto taken = file->try_lock();
    if (!taken) return UserLockHold();
    if (*taken) return UserLockHold(std::move(*file), true);
    const auto now = clock.steady_now();
    if (now >= deadline) return failure(kUserLockBusy);
    clock.sleep_for(std::min<std::chrono::nanoseconds>(kPollInterval, deadline - now));
  }
}

std::optional<UserLockHold> try_user_lock() {
  if (this_thread_holds()) return UserLockHold();
  auto file = open_user_lock_file();
  if (!file) return UserLockHold();
  auto taken = file->try_lock();
  if (!taken) return UserLockHold();
  if (!*taken) return std::nullopt;
  return UserLockHold(std::move(*file), false);
}

}  // namespace helmwise
