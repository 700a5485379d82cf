/*
 * Checks that pruning keeps at most twelve theme versions and removes the oldest by folder time.
 * Each test but the last fills a temporary gallery with dated version folders, runs
 * prune_gallery_versions on the state folder and compares what is left on disk. Entries that are
 * no version folders must neither count towards the limit nor be removed.
 */
#include "appearance/gallery_versions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "appearance/gallery.h"
#include "support/temp_home.h"

namespace helmwise::appearance {
namespace {

namespace fs = std::filesystem;
using test::TempHome;

// Explicit times, a day apart, so that the order never rests on the clock.
fs::file_time_type day(int n) { return fs::file_time_type(std::chrono::hours(24 * (20000 + n))); }

// The order of the fields matters: state is built from home, and root from state.
struct GalleryFolder {
  TempHome home;
  fs::path state = home.root() / "state";
  fs::path root = gallery_root_dir(state);

  // The time is set last, because creating meta.json inside the folder would renew the folder's
  // own time.
  fs::path version(const std::string& name, int written_day) {
    const fs::path dir = root / name;
    test::write_text(dir / "meta.json", "{}");
    fs::last_write_time(dir, day(written_day));
    return dir;
  }
  // Sorted because a directory listing comes in no specified order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Starting at 1000000 keeps the ids at 12 bytes, the shortest valid length, and at equal width.
std::string id(int n) { return "ver_v" + std::to_string(1000000 + n); }

TEST(GalleryPruning, ThirteenthVersionRemovesExactlyTheOldest) {
  for (int count : {12, 13}) {
    GalleryFolder g;
    // Written in an order unlike their times; the oldest (day 0) is the 6th.
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
      // 5 shares no factor with 12 or 13, so each day from 0 to count - 1 is used once. With 13
      // folders, day 0 falls on i = 9, as 9 * 5 + 7 = 52 = 4 * 13.
      const int written = (i * 5 + 7) % count;
      g.version(id(i), written);
      if (count == 12 || written != 0) expected.push_back(id(i));
    }
    std::sort(expected.begin(), expected.end());
    prune_gallery_versions(g.state);
    EXPECT_EQ(g.names(), expected) << count << " versions";
  }
}

TEST(GalleryPruning, OnlyVersionFoldersCountOrGo) {
  GalleryFolder g;
  // Older than every version, and no version by name or kind.
  const std::vector<std::string> others = {"ver_UPPER0001", ".staging-ver_abcd1234", "notes",
                                           "ver_short"};
  for (const auto& name : others) g.version(name, -10);
  test::write_text(g.root / id(90), "a file with a version id");
  // A link with a version id, aimed at a folder outside: neither it nor
  // its target may be touched.
  const fs::path outside = g.home.root() / "outside";
  test::write_text(outside / "keep", "x");
  fs::create_directory_symlink(outside, g.root / id(91));
  // Exactly one real version is over the limit, so only id(0) may go. If any of the entries above
  // were counted, the list of names would come out different.
  for (int i = 0; i < 13; ++i) g.version(id(i), i);

  prune_gallery_versions(g.state);

  std::vector<std::string> expected = others;
  expected.push_back(id(90));
  expected.push_back(id(91));
  for (int i = 1; i < 13; ++i) expected.push_back(id(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(g.names(), expected);
  EXPECT_EQ(test::read_text(outside / "keep"), "x");
}

TEST(GalleryPruning, EqualTimesGoInListingOrder) {
  GalleryFolder g;
  g.version(id(0), 0);
  g.version(id(1), 0);
  for (int i = 2; i < 13; ++i) g.version(id(i), 5);
  // The tie is settled by listing order, which the file system decides, so the test reads that
  // order first instead of assuming it.
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(g.root)) {
    const std::string name = e.path().filename().string();
    if (name == id(0) || name == id(1)) listed.push_back(name);
  }
  ASSERT_EQ(listed.size(), 2u);

  const auto collected = collect_theme_versions(g.root);
  EXPECT_EQ(collected.size(), 13u);

  prune_gallery_versions(g.state);
  EXPECT_FALSE(fs::exists(g.root / listed[0]));
  EXPECT_TRUE(fs::exists(g.root / listed[1]));
}

// Pruning must not create the missing folders either.
TEST(GalleryPruning, NoGalleryFolderIsNothingToDo) {
  TempHome home;
  prune_gallery_versions(home.root() / "state");
  EXPECT_FALSE(fs::exists(home.root() / "state"));
}

}  // namespace
}  // namespace helmwise::appearance
