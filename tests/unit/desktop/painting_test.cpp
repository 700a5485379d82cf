/*
 * Checks that choose_painting returns true and sets the CPU rendering variable to "1" when the
 * given folder has no dri/renderD128 and the variable is unset, and otherwise leaves the variable
 * as it was.
 */
#include "desktop/painting.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace helmwise::desktop {
namespace {
namespace fs = std::filesystem;

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

TEST(Painting, TheCpuPathIsChosenOnlyWithoutAGpuAndNeverOverAChoiceMade) {
  test::TempHome home;
  const fs::path none = home.root() / "none";
  const fs::path gpu = home.root() / "gpu";
  test::write_text(gpu / "dri/renderD128", "");

  home.set_env(kCpuPainting, std::nullopt);
  EXPECT_FALSE(choose_painting(gpu));
  EXPECT_EQ(std::getenv(kCpuPainting), nullptr);

  EXPECT_TRUE(choose_painting(none));
  ASSERT_NE(std::getenv(kCpuPainting), nullptr);
  EXPECT_STREQ(std::getenv(kCpuPainting), "1");

  // An empty value is still a value: set to "", the variable counts as chosen and must not become
  // "1".
  for (const char* chosen : {"0", ""}) {
    home.set_env(kCpuPainting, chosen);
    EXPECT_FALSE(choose_painting(none));
    EXPECT_STREQ(std::getenv(kCpuPainting), chosen);
  }
}

}  // namespace
}  // namespace helmwise::desktop
