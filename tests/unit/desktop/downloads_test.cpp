/*
 * Checks how a download's target path is picked: a suggested name is cut down to a bare file name,
 * and a number goes before the extension when that name is taken. choose_download_path is asked
 * for a free path beside entries planted in a temporary home. reserve_download_path is called
 * several times with nothing written in between, so it has to claim each name itself. Planted
 * files must come through with their contents unchanged.
 */
#include "desktop/downloads.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace helmwise::desktop {
namespace {
namespace fs = std::filesystem;

TEST(Downloads, NeverReplacesAnExistingEntry) {
  struct Case {
    std::string suggested;
    std::vector<std::string> existing;
    std::string chosen;
  };
  // The lowest free number wins: with the plain name and (2) taken, (1) is chosen. Only the last
  // extension is split off, so archive.tar.gz becomes "archive.tar (1).gz", and the leading dot of
  // .profile does not start an extension.
  const Case cases[] = {
      {"setup-log.txt", {}, "setup-log.txt"},
      {"setup-log.txt", {"setup-log.txt"}, "setup-log (1).txt"},
      {"setup-log.txt", {"setup-log.txt", "setup-log (1).txt"}, "setup-log (2).txt"},
      {"setup-log.txt", {"setup-log.txt", "setup-log (2).txt"}, "setup-log (1).txt"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"README", {"README"}, "README (1)"},
      {".profile", {".profile"}, ".profile (1)"},
      {"诊断.zip", {"诊断.zip"}, "诊断 (1).zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    test::TempHome home;
    fs::path folder = home.root() / "Downloads";
    for (const auto& name : c.existing) test::write_text(folder / name, "old");
    auto path = choose_download_path(folder, c.suggested);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, folder / c.chosen);
    for (const auto& name : c.existing) EXPECT_EQ(test::read_text(folder / name), "old");
  }
}

TEST(Downloads, LinksAndFoldersCountAsTaken) {
  test::TempHome home;
  fs::path folder = home.root() / "Downloads";
  fs::create_directories(folder / "report.txt");
  // A dangling link would let the download land wherever it points.
  fs::create_symlink(home.root() / "elsewhere", folder / "report (1).txt");
  auto path = choose_download_path(folder, "report.txt");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, folder / "report (2).txt");
  EXPECT_FALSE(fs::exists(home.root() / "elsewhere"));
}

TEST(Downloads, DownloadsRunningTogetherGetNamesOfTheirOwn) {
  test::TempHome home;
  fs::path folder = home.root() / "Downloads";
  test::write_text(folder / "setup-log.txt", "old");
  // The dangling link takes number 2, so three reservations give 1, 3 and 4.
  fs::create_symlink(home.root() / "elsewhere", folder / "setup-log (2).txt");
  std::vector<fs::path> reserved;
  for (int i = 0; i < 3; ++i) {
    auto path = reserve_download_path(folder, "setup-log.txt");
    ASSERT_TRUE(path.ok()) << path.error();
    reserved.push_back(*path);
  }
  EXPECT_EQ(reserved,
            (std::vector<fs::path>{folder / "setup-log (1).txt", folder / "setup-log (3).txt",
                                   folder / "setup-log (4).txt"}));
  EXPECT_EQ(test::read_text(folder / "setup-log.txt"), "old");
  EXPECT_FALSE(fs::exists(home.root() / "elsewhere"));
  // A folder that does not exist is an error for the reservation.
  EXPECT_FALSE(reserve_download_path(home.root() / "missing", "a.txt").ok());
}

TEST(Downloads, TheNameCannotLeaveTheFolder) {
  struct Case {
    const char* suggested;
    const char* name;
  };
  // The text after the last slash is kept. "folder/" has nothing there, and "." and ".." name
  // folders, so these fall back to "download".
  for (const Case& c : {Case{"../../.bashrc", ".bashrc"}, Case{"/etc/passwd", "passwd"},
                        Case{"a/b/c.txt", "c.txt"}, Case{"folder/", "download"},
                        Case{"..", "download"}, Case{".", "download"}, Case{"", "download"}}) {
    EXPECT_EQ(download_file_name(c.suggested), c.name) << c.suggested;
  }
  test::TempHome home;
  auto path = choose_download_path(home.root() / "Downloads", "../outside.txt");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, home.root() / "Downloads" / "outside.txt");
}

}  // namespace
}  // namespace helmwise::desktop
