#include "os/folder_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>

#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise::os {
namespace {

namespace fs = std::filesystem;

TEST(FolderListing, TheWholeListingGivesEachEntryItsOwnKindAndTime) {
  test::TempHome home;
  const fs::path dir = home.root() / "dir";
  test::write_text(dir / "file", "abc");
  fs::create_directories(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "link");
  // A time with a part of a second, which the listing must keep (the file
  // clock's start is a whole number of seconds from 1970).
  fs::last_write_time(dir / "sub", fs::file_time_type(std::chrono::hours(24 * 20000)) +
                                       std::chrono::nanoseconds(123456789));

  auto listed = list_whole_folder(dir, true);
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::map<std::string, EntryInfo> by_name;
  for (const FolderEntry& e : *listed) by_name[e.name] = e.info;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["file"].kind, EntryKind::regular_file);
  EXPECT_EQ(by_name["file"].size, 3u);
  EXPECT_EQ(by_name["link"].kind, EntryKind::symlink);
  EXPECT_EQ(by_name["sub"].kind, EntryKind::directory);

  EXPECT_EQ(by_name["sub"].mtime_nanoseconds, 123456789);
}

TEST(FolderListing, TheWholeListingFailsWhenTheFolderCannotBeListed) {
  test::TempHome home;
  EXPECT_EQ(list_whole_folder(home.root() / "missing", true).error(), "No such file or directory");
  fs::create_directories(home.root() / "real");
  fs::create_directory_symlink(home.root() / "real", home.root() / "link");
  EXPECT_FALSE(list_whole_folder(home.root() / "link", false).ok());
  EXPECT_TRUE(list_whole_folder(home.root() / "link", true).ok());
  test::ScopedFaultHook fault(test::FailStep{"list", "real", EACCES});
  EXPECT_EQ(list_whole_folder(home.root() / "real", true).error(), "Permission denied");
}

}  // namespace
}  // namespace helmwise::os
