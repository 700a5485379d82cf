/*
 * Checks that a file is replaced as a whole or not at all: new bytes go to a temp file beside the
 * target, which is then renamed over it. The tests make single steps fail through a fault hook,
 * then look at the target's content and mode and use leftovers() to see that no temp file stays
 * behind. HeldReplacement splits the same work in two, with hold() making the temp file ahead of
 * time and commit() filling and renaming it later.
 */
#include "common/atomic_write.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/failure_texts.h"
#include "os/fs.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;

// Looks in this one folder and not below it, so a test has to pass the folder where the temp file
// would lie, which is the target's own. The iterator throws if the folder does not exist.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") names.push_back(e.path().filename());
  }
  return names;
}

TEST(AtomicWrite, CreatesFolderChainAndNewFileIsPrivate) {
  test::TempHome home;
  fs::path target = home.root() / "a" / "b" / "c" / "state.json";
  // The explicit length keeps the NUL in the middle; the content is three bytes and must not be
  // cut at the first.
  ASSERT_TRUE(write_file_atomically(target, std::string("x\0y", 3)).ok());
  EXPECT_EQ(test::read_text(target), std::string("x\0y", 3));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

// 0644 differs from the 0600 that a new file gets, so the result shows that the mode was taken
// over from the old file.
TEST(AtomicWrite, ReplacingKeepsTheExistingMode) {
  test::TempHome home;
  fs::path target = home.root() / "config.toml";
  test::write_text(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(target, "new").ok());
  EXPECT_EQ(test::read_text(target), "new");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AtomicWrite, TargetThatIsAFolderFailsAndLeavesNoTempFile) {
  test::TempHome home;
  fs::path target = home.root() / "folder";
  // A file cannot be renamed over a folder, so this fails at the last step, when the temp file
  // already exists and has to be removed.
  fs::create_directories(target / "inner");
  test::write_text(target / "inner" / "keep", "kept");
  auto r = write_file_atomically(target, "new");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(r.error().rfind(kReplaceFailed, 0), 0u) << r.error();
  EXPECT_EQ(test::read_text(target / "inner" / "keep"), "kept");
  EXPECT_TRUE(leftovers(home.root()).empty());
}

TEST(AtomicWrite, PathsWithoutFolderOrName) {
  // A bare name has no parent path, and the write is refused instead of falling back on the
  // current folder.
  EXPECT_EQ(write_file_atomically("state.json", "x").error(),
            kWriteFolderUnknown + std::string("state.json"));
  test::TempHome home;
  // With the slash at its end the path has a folder but an empty file name.
  fs::path dir_only = home.root() / "sub/";
  EXPECT_EQ(write_file_atomically(dir_only, "x").error(), kWriteNameInvalid + dir_only.string());
}

TEST(AtomicWrite, FailuresAtEachStepKeepTheOldContent) {
  struct Case {
    const char* step;
    const char* prefix;
  } cases[] = {
      {"mkdir", kWriteFolderFailed},
      {"create", kTempCreateFailed},
      {"fsync", kTempSyncFailed},
      {"rename", kReplaceFailed},
  };
  // The folder is there already, yet the mkdir case still fails, so that step is reached on every
  // write.
  for (const auto& c : cases) {
    test::TempHome home;
    fs::path target = home.root() / "state.json";
    test::write_text(target, "old");
    // The lambda ends the hook's life with the write, so the checks after it run without the
    // fault.
    auto r = [&] {
      test::ScopedFaultHook fault({c.step, "", EACCES});
      return write_file_atomically(target, "new");
    }();
    ASSERT_FALSE(r.ok()) << c.step;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    EXPECT_NE(r.error().find("Permission denied"), std::string::npos) << r.error();
    EXPECT_EQ(test::read_text(target), "old") << c.step;
    EXPECT_TRUE(leftovers(home.root()).empty()) << c.step;
  }
}

// A settings file kept in a dotfiles folder: the write goes through the link
// chain and replaces the file at its end, beside which the temp file lives;
// every link stays as it was. A chain that ends nowhere or at something other
// than a regular file is refused and changes nothing.
TEST(AtomicWrite, SymbolicLinksAreWrittenThroughAndStayLinks) {
  struct Link {
    const char* at;  // below the root
    const char* to;  // the link's text; "@" stands for the root
  };
  struct Case {
    const char* name;
    std::vector<Link> links;
    const char* error;  // nullptr: the write succeeds and lands in dotfiles/config.toml
  } cases[] = {
      {"relative link", {{"home/config.toml", "../dotfiles/config.toml"}}, nullptr},
      {"absolute link", {{"home/config.toml", "@/dotfiles/config.toml"}}, nullptr},
      {"chain of two",
       {{"home/config.toml", "../links/config.toml"},
        {"links/config.toml", "@/dotfiles/config.toml"}},
       nullptr},
      {"dangling", {{"home/config.toml", "../dotfiles/missing.toml"}}, kWriteTargetLinkDangles},
      {"to a folder", {{"home/config.toml", "../dotfiles"}}, kWriteTargetLinkNotFile},
      {"to a device", {{"home/config.toml", "/dev/null"}}, kWriteTargetLinkNotFile},
      {"loop",
       {{"home/config.toml", "../links/a"}, {"links/a", "../home/config.toml"}},
       kWriteTargetLinksTooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    const fs::path root = home.root();
    const fs::path end = root / "dotfiles" / "config.toml";
    // This file exists in every case, also where the links lead elsewhere, so that a refused write
    // can be seen to leave it alone.
    test::write_text(end, "old");
    ::chmod(end.c_str(), 0640);
    // Both folders are made even if a case puts no link there, because leftovers() needs "home"
    // and the relative links are resolved from their own folder.
    fs::create_directories(root / "home");
    fs::create_directories(root / "links");
    for (const Link& l : c.links) {
      std::string to = l.to;
      // The root is known only at run time, so "@/dotfiles/config.toml" becomes the root followed
      // by "/dotfiles/config.toml".
      if (to[0] == '@') to = root.string() + to.substr(1);
      fs::create_symlink(to, root / l.at);
    }
    const fs::path target = root / "home" / "config.toml";

    auto r = write_file_atomically(target, "new");
    // is_symlink does not follow the link. A rename onto the link's own path would have put a
    // regular file there.
    for (const Link& l : c.links) EXPECT_TRUE(fs::is_symlink(root / l.at)) << l.at;
    EXPECT_TRUE(leftovers(root / "home").empty());
    EXPECT_TRUE(leftovers(root / "dotfiles").empty());
    if (c.error) {
      ASSERT_FALSE(r.ok());
      // The message names the path the caller passed, not the place where the chain ended.
      EXPECT_EQ(r.error(), c.error + target.string());
      EXPECT_EQ(test::read_text(end), "old");
      // In the dangling case the write must not create the file that the link points to.
      EXPECT_FALSE(fs::exists(root / "dotfiles" / "missing.toml"));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test::read_text(end), "new");
    EXPECT_EQ(test::read_text(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(end.c_str(), &st), 0);
    // 0640 is the mode of the file at the end of the chain, so that is where the mode has to be
    // read.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

// The form is a dot, a target name that is not empty, a dot, 32 lower-case hex digits and ".tmp".
// An empty second argument accepts a temp file of any target; otherwise the name must match. The
// near misses have 31 digits, 33 digits, upper-case digits, no leading dot, or a dash before the
// digits.
TEST(AtomicWrite, TempNamesOfTheWritersOwnFormOnly) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::string target;
    bool temp;
  } cases[] = {
      {".config.toml." + hex + ".tmp", "", true},
      {".config.toml." + hex + ".tmp", "config.toml", true},
      {".a." + hex + ".tmp", "", true},
      {".config.toml." + hex + ".tmp", "config.json", false},
      {".." + hex + ".tmp", "", false},
      {"config.toml." + hex + ".tmp", "", false},
      {".config.toml." + hex.substr(1) + ".tmp", "", false},
      {".config.toml." + hex + "0.tmp", "config.toml", false},
      {".config.toml.0123456789ABCDEF0123456789ABCDEF.tmp", "", false},
      {".config.toml." + hex + ".tmp.keep", "", false},
      {".config.toml-" + hex + ".tmp", "", false},
      {".config.toml.bak", "", false},
      {"foo.tmp", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_atomic_temp_name(c.name, c.target), c.temp) << c.name << " / " << c.target;
  }
}

// The held temp file is the one renamed: what is committed replaces the
// target exactly, shorter than what was held (cut), as long, or longer
// (grown), and keeps the target's mode. Until then the target is untouched,
// the temp file holds the size, and the clean-up of leftovers leaves it be.
TEST(HeldReplacement, CommitsExactlyTheBytesThroughTheHeldFile) {
  // Against the 64 bytes held, 3 has to be cut, 64 fits and 5000 has to grow.
  for (const std::size_t length : {std::size_t{3}, std::size_t{64}, std::size_t{5000}}) {
    test::TempHome home;
    const fs::path target = home.root() / "auth.json";
    test::write_text(target, "old");
    ::chmod(target.c_str(), 0640);
    auto held = HeldReplacement::hold(target, 64);
    ASSERT_TRUE(held.ok()) << held.error();
    const auto temps = leftovers(home.root());
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(fs::file_size(home.root() / temps[0]), 64u);
    // The callback says yes to whatever name it is given, so it cannot be what spares the held
    // file.
    EXPECT_TRUE(
        remove_stale_temp_files(home.root(), [](std::string_view) { return true; }).empty());
    EXPECT_EQ(test::read_text(target), "old");

    const std::string bytes(length, 'n');
    ASSERT_TRUE(held->commit(bytes).ok()) << length;
    EXPECT_EQ(test::read_text(target), bytes) << length;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(leftovers(home.root()).empty()) << length;
    // The first commit used up the temp file, so a second one must fail and leave the target as
    // the first wrote it.
    EXPECT_FALSE(held->commit("again").ok()) << "once only";
    EXPECT_EQ(test::read_text(target), bytes);
  }
}

// The inner block ends the life of the held object, so the checks after it see what its destructor
// leaves. In the first case nothing is committed and the destructor alone has to remove the temp
// file.
TEST(HeldReplacement, OneNotCommittedOrWhoseCommitFailedLeavesNothing) {
  struct Case {
    const char* step;  // empty: never committed
    const char* prefix;
  } cases[] = {
      {"", ""},
      {"fsync", kTempSyncFailed},
      {"rename", kReplaceFailed},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    const fs::path target = home.root() / "auth.json";
    test::write_text(target, "old");
    {
      auto held = HeldReplacement::hold(target, 4096);
      ASSERT_TRUE(held.ok()) << held.error();
      if (*c.step != '\0') {
        // Set only after hold() has succeeded, so the fault hits a step of commit().
        test::ScopedFaultHook fault({c.step, "", EIO});
        auto r = held->commit("new");
        ASSERT_FALSE(r.ok()) << c.step;
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
        // The held object is still alive here, so the failed commit has to remove the file itself.
        EXPECT_TRUE(leftovers(home.root()).empty()) << "removed at the failure: " << c.step;
      }
    }
    EXPECT_EQ(test::read_text(target), "old") << c.step;
    EXPECT_TRUE(leftovers(home.root()).empty()) << c.step;
  }
}

}  // namespace
}  // namespace helmwise
