#include "os/fs.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace helmwise::os {
namespace {

TEST(KnownFolders, EnvironmentThenDesktopSettingThenHome) {
  test::TempHome home;
  EXPECT_EQ(local_data_dir().value(), home.local_app_data());
  home.set_env("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(local_data_dir().value(), home.root() / "xdg-data");
  home.set_env("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(local_data_dir().value(), home.home() / ".local/share");

  EXPECT_EQ(roaming_data_dir().value(), home.root() / "xdg-config");
  EXPECT_EQ(downloads_dir().value(), home.root() / "downloads");
  home.set_env("XDG_DOWNLOAD_DIR", std::nullopt);
  EXPECT_EQ(downloads_dir().value(), home.home() / "Downloads");
  test::write_text(home.root() / "xdg-config" / "user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n");
  EXPECT_EQ(downloads_dir().value(), home.home() / "Herunterladen");

  home.set_env("HOME", std::nullopt);
  EXPECT_FALSE(downloads_dir().ok());
}

TEST(Files, ReadFileReportsTheSystemMessage) {
  test::TempHome home;
  EXPECT_EQ(read_file(home.root() / "missing").error(), "No such file or directory");
  test::write_text(home.root() / "f", std::string("a\0b", 3));
  EXPECT_EQ(read_file(home.root() / "f").value(), std::string("a\0b", 3));
  EXPECT_TRUE(current_executable().value().is_absolute());
}

}  // namespace
}  // namespace helmwise::os
