#include "setup/user_lock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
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

    // The operations lock lies beside the data whatever the runtime folder is:
    // two processes of one user that see it differently still take one lock.
    auto held = acquire_user_lock(0s);
    ASSERT_TRUE(held.ok()) << held.error();
    ASSERT_TRUE(held->locks());
    EXPECT_EQ(*resolve_lock_folder(), home.local_app_data() / "Helmwise-run");
    EXPECT_TRUE(fs::is_regular_file(home.local_app_data() / "Helmwise-run" / kUserLockFile));
    EXPECT_FALSE(fs::exists(home.run_dir() / "Helmwise" / kUserLockFile));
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
  auto folder = os::make_private_folder(*resolve_lock_folder());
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

// What stands where the lock goes, when it is not the user's own folder and
// regular file. Each case gets a fresh home.
struct UnusableLock {
  const char* label;
  bool at_folder;  // it stands at Helmwise-run itself, not at the lock file
  std::function<void(const fs::path& at, test::TempHome&)> plant;
  bool needs_root = false;
};

void make_socket(const fs::path& at) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(at.native().size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, at.c_str(), at.native().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << at;
  ::close(fd);
}

const UnusableLock kUnusableLocks[] = {
    {"a FIFO", false,
     [](const fs::path& at, test::TempHome&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    {"a folder", false, [](const fs::path& at, test::TempHome&) { fs::create_directory(at); }},
    {"a link to a file of the user's", false,
     [](const fs::path& at, test::TempHome& h) {
       test::write_text(h.root() / "own-file", "");
       fs::create_symlink(h.root() / "own-file", at);
     }},
    {"a dangling link", false,
     [](const fs::path& at, test::TempHome& h) { fs::create_symlink(h.root() / "nowhere", at); }},
    {"a link to a folder", false,
     [](const fs::path& at, test::TempHome& h) { fs::create_directory_symlink(h.root(), at); }},
    {"a socket", false, [](const fs::path& at, test::TempHome&) { make_socket(at); }},
    {"another user's file", false,
     [](const fs::path& at, test::TempHome&) {
       test::write_text(at, "");
       ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
     },
     true},
    {"a file where the folder goes", true,
     [](const fs::path& at, test::TempHome&) { test::write_text(at, ""); }},
    {"a link where the folder goes", true,
     [](const fs::path& at, test::TempHome& h) {
       fs::create_directory(h.root() / "elsewhere", h.run_dir());
       fs::permissions(h.root() / "elsewhere", fs::perms::owner_all);
       fs::create_directory_symlink(h.root() / "elsewhere", at);
     }},
    {"another user's folder", true,
     [](const fs::path& at, test::TempHome&) {
       fs::create_directory(at);
       fs::permissions(at, fs::perms::owner_all);
       ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
     },
     true},
};

// What stands at a path, to tell that nothing changed it.
std::string entry_of(const fs::path& at) {
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return "(nothing)";
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
         std::to_string(st.st_ino);
}

// Never unlocked: the gated operation is refused naming what stands in the
// way, housekeeping is kept out, and nothing there is changed; whatever the
// runtime folder, since the lock never lies there.
TEST(UserLock, ALockThatCannotBeHadRefusesAndChangesNothing) {
  const bool root = ::geteuid() == 0;
  for (const UnusableLock& c : kUnusableLocks) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && !root) {
      std::printf("skipped \"%s\": needs root to give a file to another user\n", c.label);
      continue;
    }
    test::TempHome home;
    const fs::path folder = home.local_app_data() / "Helmwise-run";
    if (!c.at_folder) {
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms::owner_all);
    }
    const fs::path at = c.at_folder ? folder : folder / kUserLockFile;
    c.plant(at, home);
    if (HasFatalFailure()) return;
    const std::string before = entry_of(at);

    for (bool with_runtime : {true, false}) {
      SCOPED_TRACE(with_runtime ? "with a private runtime folder" : "without one");
      home.set_env("XDG_RUNTIME_DIR", with_runtime
                                          ? std::optional<std::string>(home.run_dir().string())
                                          : std::nullopt);
      UserLockStepClock clock;
      auto locked = acquire_user_lock(kUserLockWait, clock);
      ASSERT_FALSE(locked.ok()) << "the operation would run unlocked";
      EXPECT_EQ(locked.error(), std::string(kUserLockUnusableHead) + at.string() +
                                    std::string(kUserLockUnusableTail));
      EXPECT_EQ(clock.slept(), 0s) << "a lock that cannot be had is not waited for";
      EXPECT_FALSE(try_user_lock().has_value()) << "housekeeping would run unlocked";
      EXPECT_EQ(entry_of(at), before);
    }
  }
}

}  // namespace
}  // namespace helmwise
