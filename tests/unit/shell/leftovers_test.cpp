#include "shell/leftovers.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/app_paths.h"
#include "setup/user_lock.h"
#include "support/held_lock.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

// What looks left over while another of the user's processes is at work may
// be that process's write under way: the start sweeps only when nobody holds
// the user lock, and a later start sweeps what is left.
TEST(LeftoversAtStart, AnotherProcessAtWorkKeepsTheSweepAway) {
  test::TempHome home;
  const AppPaths paths = *resolve_app_paths();
  const std::string hex(32, 'a');
  const std::filesystem::path in_state = paths.stateDir / (".config.json." + hex + ".tmp");
  const std::filesystem::path in_codex =
      paths.codexConfigPath.parent_path() / (".config.toml." + hex + ".tmp");
  test::write_text(in_state, "half");
  test::write_text(in_codex, "half");

  auto folder = os::make_private_folder(*resolve_lock_folder());
  ASSERT_TRUE(folder.ok()) << folder.error();
  {
    test::LockHeldElsewhere other(folder->path() / kUserLockFile);
    ASSERT_TRUE(other.held());
    EXPECT_TRUE(remove_leftovers_at_start().empty());
    EXPECT_TRUE(std::filesystem::exists(in_state));
    EXPECT_TRUE(std::filesystem::exists(in_codex));
  }
  EXPECT_EQ(remove_leftovers_at_start().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(in_state));
  EXPECT_FALSE(std::filesystem::exists(in_codex));
}

}  // namespace
}  // namespace helmwise
