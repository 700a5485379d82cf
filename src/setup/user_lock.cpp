#include "setup/user_lock.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/app_paths.h"
#include "common/atomic_write.h"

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

std::string unusable_lock_text(const std::filesystem::path& path) {
  return std::string(kUserLockUnusableHead) + path_to_text(path) +
         std::string(kUserLockUnusableTail);
}

// The lock file and where it lies.
struct UserLockFile {
  os::LockFile file;
  std::filesystem::path path;
};

// Nothing (no failure) without a data folder: then there is nothing the
// user's processes share. A folder or file that is there but cannot serve
// as the lock fails with unusable_lock_text naming it.
Result<std::optional<UserLockFile>> open_user_lock_file() {
  auto folder_path = resolve_lock_folder();
  if (!folder_path) return std::optional<UserLockFile>();
  auto folder = os::make_private_folder(*folder_path);
  if (!folder) return failure(unusable_lock_text(*folder_path));
  const std::filesystem::path path = *folder_path / kUserLockFile;
  auto file = os::open_lock_file(*folder, kUserLockFile);
  if (!file) return failure(unusable_lock_text(path));
  return std::optional<UserLockFile>(UserLockFile{std::move(*file), path});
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
  if (!file) return std::move(file).take_failure();
  if (!*file) return UserLockHold();
  const auto deadline = clock.steady_now() + wait;
  while (true) {
    auto taken = (*file)->file.try_lock();
    if (!taken) return failure(unusable_lock_text((*file)->path));
    if (*taken) return UserLockHold(std::move((*file)->file), true);
    const auto now = clock.steady_now();
    if (now >= deadline) return failure(kUserLockBusy);
    clock.sleep_for(std::min<std::chrono::nanoseconds>(kPollInterval, deadline - now));
  }
}

std::optional<UserLockHold> try_user_lock() {
  if (this_thread_holds()) return UserLockHold();
  auto file = open_user_lock_file();
  // Housekeeping never runs unlocked beside a lock that cannot be had.
  if (!file) return std::nullopt;
  if (!*file) return UserLockHold();
  auto taken = (*file)->file.try_lock();
  if (!taken || !*taken) return std::nullopt;
  return UserLockHold(std::move((*file)->file), false);
}

}  // namespace helmwise
