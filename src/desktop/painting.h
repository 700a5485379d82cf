#pragma once

#include <filesystem>

namespace helmwise::desktop {

// With no GPU to open, WebKit's GPU painting runs on the software GL
// rasterizer: slower than Skia's own CPU painting, and each painting thread's
// GL context and caches hold tens of MiB more in the web process. There the
// CPU path is chosen, in the environment the web process inherits; a choice
// already there stands. True when it chose the CPU path. Called before the
// window starts threads: setting a variable is not safe beside a lookup.
bool choose_painting(const std::filesystem::path& devices = "/dev");

}  // namespace helmwise::desktop
