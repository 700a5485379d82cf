// The readers of a theme's meta.json and colour set on arbitrary bytes: no
// crash, and whatever is accepted survives a write and a second read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "appearance/art_colors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmwise::appearance;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = read_art_theme_meta(text);
  if (meta.ok()) {
    auto back = read_art_theme_meta(write_art_theme_meta(*meta));
    if (!back.ok() || !(*back == *meta)) std::abort();
  }
  auto colors = read_art_colors(text);
  if (colors.ok()) {
    auto back = read_art_colors(write_art_colors(*colors));
    if (!back.ok() || !(*back == *colors)) std::abort();
  }
  return 0;
}
