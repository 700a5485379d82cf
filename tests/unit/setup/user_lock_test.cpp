#include "setup/user_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/app_paths.h"
#include "support/held_lock.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned run_folder_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(RunFolder, TheRuntimeFolderWhenItIsTheUsersAloneElseBesideTheData) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* label;
    // Sets XDG_RUNTIME_DIR for the case (or leaves the private one).
    std::function<void(test::TempHome&)> runtime;
    bool in_runtime;
    bool needs_root = false;
  } cases[] = {
      {"a private runtime folder", [](test::TempHome&) {}, true},
      {"unset", [](test::TempHome& h) { h.set_env("XDG_RUNTIME_DIR", std::nullopt); }, false},
      {"relative", [](test::TempHome& h) { h.set_env("XDG_RUNTIME_DIR", "run"); }, false},
      {"open to others (0755)",
       [](test::TempHome& h) {
         fs::permissions(h.run_dir(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
       },
       false},
      {"shared like /tmp (1777)",
       [](test::TempHome& h) {
         fs::permissions(h.run_dir(), fs::perms::all | fs::perms::sticky_bit);
       },
       false},
      {"a link to a private folder",
       [](test::TempHome& h) {
         fs::create_directory_symlink(h.run_dir(), h.root() / "run-link");
         h.set_env("XDG_RUNTIME_DIR", (h.root() / "run-link").string());
       },
       false},
      {"another user's",
       [](test::TempHome& h) { ASSERT_EQ(::chown(h.run_dir().c_str(), 65534, 65534), 0); }, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && !root) {
      std::printf("skipped \"%s\": needs root to give a folder to another user\n", c.label);
      continue;
    }
    test::TempHome home;
    c.runtime(home);
    const unsigned runtime_mode = run_folder_mode(home.run_dir());
    auto folder = open_run_folder();
    ASSERT_TRUE(folder.ok()) << folder.error();
    const fs::path expected =
        c.in_runtime ? home.run_dir() / "Helmwise" : home.local_app_data() / "Helmwise-run";
    EXPECT_EQ(folder->path(), expected);
    EXPECT_EQ(run_folder_mode(expected), 0700u);
    EXPECT_EQ(run_folder_mode(home.run_dir()), runtime_mode) << "the runtime folder was changed";
    // Deleting Helmwise's data removes <local>/Helmwise and nothing beside it.
    const fs::path data = resolve_app_paths()->stateDir.parent_path();
    EXPECT_NE(expected.parent_path(), data);
    EXPECT_EQ(expected.native().rfind(data.native() + "/", 0), std::string::npos);
  }
}

// Steady time that moves only when someone sleeps on it: a wait of ten
// seconds ends at once.
class UserLockStepClock final : public os::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(slept_.load()));
  }
  void sleep_for(std::chrono::nanoseconds d) const override {
    slept_ += d.count();
    std::this_thread::yield();
  }
  std::chrono::nanoseconds slept() const { return std::chrono::nanoseconds(slept_.load()); }

 private:
  mutable std::atomic<long long> slept_{0};
};

// What another thread of this process finds while the lock is held.
struct UserLockFindings {
  bool housekeeping_skipped = false;
  std::string busy;
  std::chrono::nanoseconds waited{0};
};

UserLockFindings user_lock_from_another_thread() {
  return std::async(std::launch::async,
                    [] {
                      UserLockFindings f;
                      f.housekeeping_skipped = !try_user_lock().has_value();
                      UserLockStepClock clock;
                      auto locked = acquire_user_lock(kUserLockWait, clock);
                      f.busy = locked ? "(admitted)" : locked.error();
                      f.waited = clock.slept();
                      return f;
                    })
      .get();
}

TEST(UserLock, AnOperationsHolderKeepsEveryOtherOut) {
  test::TempHome home;
  {
    auto held = acquire_user_lock(0s);
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(held->locks());
    // Its own thread's housekeeping (the recovery in a repair's status) goes on.
    auto nested = try_user_lock();
    ASSERT_TRUE(nested.has_value());
    EXPECT_FALSE(nested->locks());

    UserLockFindings f = user_lock_from_another_thread();
    EXPECT_TRUE(f.housekeeping_skipped);
    EXPECT_EQ(f.busy, kUserLockBusy);
    EXPECT_EQ(f.waited, kUserLockWait) << "the operation did not wait its full time";
  }
  UserLockFindings f = user_lock_from_another_thread();
  EXPECT_FALSE(f.housekeeping_skipped);
  EXPECT_EQ(f.busy, "(admitted)");
  EXPECT_EQ(f.waited, 0s);

  // A process of its own holding the lock file keeps everyone out the same way.
  auto folder = open_run_folder();
  ASSERT_TRUE(folder.ok());
  test::LockHeldElsewhere other(folder->path() / kUserLockFile);
  ASSERT_TRUE(other.held());
  EXPECT_FALSE(try_user_lock().has_value());
  f = user_lock_from_another_thread();
  EXPECT_TRUE(f.housekeeping_skipped);
  EXPECT_EQ(f.busy, kUserLockBusy);
  other.release();
  EXPECT_TRUE(try_user_lock().has_value());
}

// A waiting operation goes on as soon as the holder lets go.
TEST(UserLock, AWaitingOperationGoesOnWhenTheHolderEnds) {
  test::TempHome home;
  auto held = acquire_user_lock(0s);
  ASSERT_TRUE(held.ok() && held->locks());
  std::promise<void> started;
  auto waiter = std::async(std::launch::async, [&] {
    started.set_value();
    auto locked = acquire_user_lock(kUserLockWait);
    return locked.ok() && locked->locks();
  });
  started.get_future().wait();
  std::this_thread::sleep_for(100ms);
  held->release();
  EXPECT_TRUE(waiter.get());
}

// Where no lock can be had at all (no home, so no folder for it), operations
// run as the gate alone lets them.
TEST(UserLock, WithoutARunFolderNothingIsHeldAndNothingIsRefused) {
  test::TempHome home;
  home.set_env("XDG_RUNTIME_DIR", std::nullopt);
  home.set_env("HOME", std::nullopt);
  ASSERT_FALSE(open_run_folder().ok());
  auto held = acquire_user_lock(kUserLockWait);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(held->locks());
  auto other = try_user_lock();
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->locks());
}

}  // namespace
}  // namespace helmwise
