#include "os/machine.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/other_user.h"
#include "support/temp_home.h"

namespace helmwise::os {
namespace {
namespace fs = std::filesystem;

// A device folder holding `devices` (empty files, read-write for all).
fs::path device_folder(const test::TempHome& home, const std::string& name,
                       const std::vector<std::string>& devices) {
  const fs::path dir = home.root() / name;
  fs::create_directories(dir);
  for (const std::string& device : devices) {
    test::write_text(dir / device, "");
    fs::permissions(dir / device, fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::group_write |
                                      fs::perms::others_read | fs::perms::others_write);
  }
  return dir;
}

TEST(Gpu, IsARenderNodeOrTheDriversOwnControlDevice) {
  test::TempHome home;
  struct Case {
    std::vector<std::string> devices;
    bool gpu;
  };
  const Case cases[] = {
      {{}, false},
      {{"dri/card0"}, false},
      {{"dri/by-path/pci-0000:00:02.0-render"}, false},
      {{"dri/card0", "dri/renderD128"}, true},
      {{"dri/renderD129"}, true},
      {{"nvidiactl"}, true},
      {{"nvidia0"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path dir = device_folder(home, "dev" + std::to_string(n++), c.devices);
    EXPECT_EQ(can_open_gpu(dir), c.gpu) << (c.devices.empty() ? "(none)" : c.devices.back());
  }
  EXPECT_FALSE(can_open_gpu(home.root() / "missing"));
}

// A render node this user may not open is no GPU: the GL library falls back
// to its software rasterizer there too.
TEST(Gpu, ARenderNodeThisUserCannotOpenIsNone) {
  test::TempHome home;
  fs::path dir = device_folder(home, "dev", {"dri/renderD128"});
  fs::permissions(dir / "dri/renderD128", fs::perms::none);
  if (::geteuid() != 0) {
    EXPECT_FALSE(can_open_gpu(dir));
    return;
  }
  fs::permissions(home.root(), fs::perms::owner_all | fs::perms::others_exec);
  EXPECT_EQ(test::as_other_user([&] { return can_open_gpu(dir) ? 1 : 0; }), 0);
  EXPECT_TRUE(can_open_gpu(dir));
}

}  // namespace
}  // namespace helmwise::os
