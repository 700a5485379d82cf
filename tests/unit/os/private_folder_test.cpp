#include "os/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os/process.h"
#include "support/temp_home.h"

namespace helmwise::os {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned folder_mode_bits(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
class FolderTestUmask {
 public:
  explicit FolderTestUmask(mode_t mask) : old_(::umask(mask)) {}
  ~FolderTestUmask() { ::umask(old_); }
  FolderTestUmask(const FolderTestUmask&) = delete;
  FolderTestUmask& operator=(const FolderTestUmask&) = delete;

 private:
  mode_t old_;
};

TEST(PrivateFolder, OnlyAPlainFolderOfTheUserAloneIsAccepted) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* label;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
    bool made;    // make_private_folder accepts it, leaving it 0700
    bool opened;  // open_private_folder accepts it as it was
    bool needs_root;
  } cases[] = {
      {"missing, with a missing parent", [](const fs::path&, const fs::path&) {}, true, false,
       false},
      {"the user's own, 0700",
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at);
         fs::permissions(at, fs::perms::owner_all);
       },
       true, true, false},
      {"the user's own, open to others (0755)",
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at);
         fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
       },
       true, false, false},
      {"a link to a private folder of the user's",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all);
         fs::create_directories(at.parent_path());
         fs::create_directory_symlink(elsewhere, at);
       },
       false, false, false},
      {"a file", [](const fs::path& at, const fs::path&) { test::write_text(at, "x"); }, false,
       false, false},
      {"another user's, 0700",
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at);
         fs::permissions(at, fs::perms::owner_all);
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && !root) {
      std::printf("skipped \"%s\": needs root to give a folder to another user\n", c.label);
      continue;
    }
    test::TempHome home;
    FolderTestUmask open_umask(0);
    const fs::path at = home.root() / "parent" / "run";
    const fs::path elsewhere = home.root() / "elsewhere";
    c.plant(at, elsewhere);
    const unsigned before = folder_mode_bits(at);

    auto opened = open_private_folder(at);
    EXPECT_EQ(opened.ok(), c.opened) << (opened ? "" : opened.error());
    EXPECT_EQ(folder_mode_bits(at), before) << "the check changed the folder";

    auto made = make_private_folder(at);
    EXPECT_EQ(made.ok(), c.made) << (made ? "" : made.error());
    if (made) {
      EXPECT_EQ(made->path(), at);
      EXPECT_TRUE(made->is_open());
      EXPECT_EQ(folder_mode_bits(at), 0700u);
      if (before == 0) {
        EXPECT_EQ(folder_mode_bits(at.parent_path()), 0700u)
            << "a parent made for it is private too";
      }
    }
    EXPECT_EQ(folder_mode_bits(elsewhere), fs::exists(elsewhere) ? 0700u : 0u);
  }
}

// A private folder for one test.
PrivateFolder lock_test_folder(const test::TempHome& home) {
  auto folder = make_private_folder(home.root() / "run-folder");
  EXPECT_TRUE(folder.ok()) << folder.error();
  return folder ? std::move(*folder) : PrivateFolder();
}

TEST(LockFile, OneHandleHoldsItAtATimeAndClosingFreesIt) {
  test::TempHome home;
  FolderTestUmask open_umask(0);
  PrivateFolder folder = lock_test_folder(home);
  auto first = open_lock_file(folder, "a.lock");
  auto second = open_lock_file(folder, "a.lock");
  auto other = open_lock_file(folder, "b.lock");
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(folder_mode_bits(folder.path() / "a.lock"), 0600u);

  EXPECT_EQ(first->try_lock().value(), true);
  EXPECT_EQ(first->try_lock().value(), true) << "the holder asking again still holds it";
  // A second handle of the same process is kept out as another process is.
  EXPECT_EQ(second->try_lock().value(), false);
  EXPECT_EQ(other->try_lock().value(), true) << "another name is another lock";
  first->close();
  EXPECT_EQ(second->try_lock().value(), true);
}

TEST(LockFile, ALinkOrAnotherUsersFileIsRefused) {
  test::TempHome home;
  PrivateFolder folder = lock_test_folder(home);
  const fs::path target = home.root() / "target";
  test::write_text(target, "keep");
  fs::create_symlink(target, folder.path() / "link.lock");
  fs::create_symlink(home.root() / "nothing", folder.path() / "dangling.lock");
  for (const char* name : {"link.lock", "dangling.lock"}) {
    auto lock = open_lock_file(folder, name);
    ASSERT_FALSE(lock.ok()) << name;
    EXPECT_NE(lock.error().find("a link stands at"), std::string::npos) << lock.error();
  }
  EXPECT_EQ(test::read_text(target), "keep");
  EXPECT_FALSE(fs::exists(home.root() / "nothing"));

  fs::create_directory(folder.path() / "folder.lock");
  EXPECT_FALSE(open_lock_file(folder, "folder.lock").ok());
  ASSERT_EQ(::mkfifo((folder.path() / "fifo.lock").c_str(), 0600), 0);
  auto fifo = open_lock_file(folder, "fifo.lock");
  ASSERT_FALSE(fifo.ok());
  EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos) << fifo.error();

  if (::geteuid() != 0) {
    std::printf("skipped the other user's file: needs root to give it away\n");
    return;
  }
  test::write_text(folder.path() / "theirs.lock", "");
  ASSERT_EQ(::chown((folder.path() / "theirs.lock").c_str(), 65534, 65534), 0);
  auto theirs = open_lock_file(folder, "theirs.lock");
  ASSERT_FALSE(theirs.ok());
  EXPECT_NE(theirs.error().find("not owned by the current user"), std::string::npos);
}

// Whether another handle can take the lock within a few seconds.
bool lock_becomes_free(const PrivateFolder& folder, const char* name) {
  auto probe = open_lock_file(folder, name);
  if (!probe) return false;
  for (int i = 0; i < 250; ++i) {
    if (probe->try_lock().value()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Programs started while the lock is held (Codex, a stand-in) must not keep
// it once its holder lets go; and the end of a holder frees it.
TEST(LockFile, AChildNeverInheritsItAndTheHoldersEndFreesIt) {
  test::TempHome home;
  PrivateFolder folder = lock_test_folder(home);
  auto held = open_lock_file(folder, "a.lock");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->try_lock().value(), true);
  auto child = spawn_piped({"sleep", {"30"}});
  ASSERT_TRUE(child.ok()) << child.error();
  held->close();
  EXPECT_TRUE(lock_becomes_free(folder, "a.lock")) << "the child kept the lock";
  child->kill_group();

  // A holder of its own, ended by SIGKILL.
  const std::string file = (folder.path() / "b.lock").string();
  auto holder = spawn_piped({"flock", {"--exclusive", file, "sleep", "30"}});
  ASSERT_TRUE(holder.ok()) << holder.error();
  auto probe = open_lock_file(folder, "b.lock");
  ASSERT_TRUE(probe);
  for (int i = 0; i < 250 && probe->try_lock().value(); ++i) {
    probe->close();
    std::this_thread::sleep_for(20ms);
    probe = open_lock_file(folder, "b.lock");
    ASSERT_TRUE(probe);
  }
  ASSERT_EQ(probe->try_lock().value(), false) << "the holder never took the lock";
  holder->kill_group();
  EXPECT_TRUE(lock_becomes_free(folder, "b.lock"));
}

}  // namespace
}  // namespace helmwise::os
