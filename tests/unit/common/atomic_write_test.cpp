#include "common/atomic_write.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "os/fs.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;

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
  ASSERT_TRUE(write_file_atomically(target, std::string("x\0y", 3)).ok());
  EXPECT_EQ(test::read_text(target), std::string("x\0y", 3));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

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
  fs::create_directories(target / "inner");
  test::write_text(target / "inner" / "keep", "kept");
  auto r = write_file_atomically(target, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("原子替换文件失败: ", 0), 0u) << r.error();
  EXPECT_EQ(test::read_text(target / "inner" / "keep"), "kept");
  EXPECT_TRUE(leftovers(home.root()).empty());
}

TEST(AtomicWrite, PathsWithoutFolderOrName) {
  EXPECT_EQ(write_file_atomically("state.json", "x").error(), "无法确定写入目录: state.json");
  test::TempHome home;
  fs::path dir_only = home.root() / "sub/";
  EXPECT_EQ(write_file_atomically(dir_only, "x").error(), "写入文件名无效: " + dir_only.string());
}

TEST(AtomicWrite, FailuresAtEachStepKeepTheOldContent) {
  struct Case {
    const char* step;
    const char* prefix;
  } cases[] = {
      {"mkdir", "创建写入目录 "},
      {"create", "创建临时文件 "},
      {"fsync", "同步临时文件 "},
      {"rename", "原子替换文件失败: "},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    fs::path target = home.root() / "state.json";
    test::write_text(target, "old");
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

}  // namespace
}  // namespace helmwise
