#pragma once

#include <filesystem>

namespace helmwise::desktop {

// With no GPU to open, WebKit's GPU painting runs on the software GL
// rasterizer: slower than Skia's own CPU painting, and each painting thread's
// GL context and caches hold tens of MiB more in the web process. There the
// CPU path is chosen, before the web process starts (it inherits our
// environment); a choice already in the environment stands. True when it
// chose the CPU path.
bool choose_painting(const std::filesystem::path& devices = "/dev");

}  // namespace helmwise::desktop
