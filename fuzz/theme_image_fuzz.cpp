// The readers of an imported picture on arbitrary bytes: the header check of
// each format, the data URL and the stored record. No crash, no read past
// the data, sizes inside the limits, and a record that reads survives a
// write and a second read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "appearance/custom_theme_import.h"
#include "appearance/theme_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmwise::appearance;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::string_view mime : {"image/png", "image/jpeg", "image/webp"}) {
    auto check = validate_theme_image(mime, bytes);
    if (check &&
        (check->width < 1 || check->width > 16384 || check->height < 1 || check->height > 16384 ||
         std::uint64_t{check->width} * check->height > 50'000'000)) {
      std::abort();
    }
  }
  (void)read_theme_image_data_url(bytes, "");
  auto info = read_theme_image_info(bytes);
  if (info) {
    auto text = write_theme_image_info(*info);
    if (!text) std::abort();
    auto back = read_theme_image_info(*text);
    if (!back || !(*back == *info)) std::abort();
  }
  return 0;
}
