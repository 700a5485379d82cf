/*
 * Checks theme pictures and keeps the record that describes the user's own one. The picture's size
 * is read from its header bytes according to the MIME type, without decoding any pixels. Loading
 * goes from the record to the stored file name, then to the file's bytes, and at the end the size
 * found is compared with the size recorded. Each step relies on the one before it, so the first
 * failure ends the load with its own text.
 */
#include "appearance/theme_image.h"

#include <array>
#include <limits>
#include <optional>

#include "appearance/failure_texts.h"
#include "common/record_fields.h"
#include "common/secret_envelope.h"
#include "common/state_file.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "os/fs.h"

namespace helmwise::appearance {
namespace {

// Both limits are needed: 16384 by 16384 respects the side limit but has 268,435,456 pixels, while
// 10000 by 5000 is exactly 50,000,000 and passes.
constexpr std::uint32_t kMaxSide = 16384;
constexpr std::uint64_t kMaxPixels = 50'000'000;

// The record is a few hundred bytes; anything far larger is no record.
constexpr std::size_t kMaxRecordBytes = std::size_t{64} * 1024;

// The cast stops a signed char such as 0xFF from spreading its sign bit into the wider values
// built below. The index is not checked, so callers compare the size first.
std::uint8_t byte_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]);
}

// PNG and JPEG store the high byte first, WebP the low byte first, hence the two families of
// readers.
std::uint32_t big_endian16(std::string_view b, std::size_t at) {
  return std::uint32_t{byte_at(b, at)} << 8 | byte_at(b, at + 1);
}

std::uint32_t big_endian32(std::string_view b, std::size_t at) {
  return big_endian16(b, at) << 16 | big_endian16(b, at + 2);
}

std::uint32_t little_endian16(std::string_view b, std::size_t at) {
  return byte_at(b, at) | std::uint32_t{byte_at(b, at + 1)} << 8;
}

std::uint32_t little_endian24(std::string_view b, std::size_t at) {
  return little_endian16(b, at) | std::uint32_t{byte_at(b, at + 2)} << 16;
}

std::uint32_t little_endian32(std::string_view b, std::size_t at) {
  return little_endian24(b, at) | std::uint32_t{byte_at(b, at + 3)} << 24;
}

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

std::optional<Size> png_size(std::string_view b) {
  // Covers the 8-byte signature, the chunk's length and type, and the width and height at 16 and
  // 20.
  if (b.size() < 24) return std::nullopt;
  if (b.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
  if (b.substr(12, 4) != "IHDR") return std::nullopt;
  return Size{big_endian32(b, 16), big_endian32(b, 20)};
}

// 0xC4, 0xC8 and 0xCC lie in the same range but are no frame headers: they mark Huffman tables, a
// reserved code and arithmetic coding conditions. Reading a size from them would give nonsense.
bool is_start_of_frame(std::uint8_t marker) {
  switch (marker) {
    case 0xC0:
    case 0xC1:
    case 0xC2:
    case 0xC3:
    case 0xC5:
    case 0xC6:
    case 0xC7:
    case 0xC9:
    case 0xCA:
    case 0xCB:
    case 0xCD:
    case 0xCE:
    case 0xCF:
      return true;
    default:
      return false;
  }
}

// Walks the segments up to the first start-of-frame; every length is checked
// against the data before it is followed.
std::optional<Size> jpeg_size(std::string_view b) {
  if (b.size() < 6 || byte_at(b, 0) != 0xFF || byte_at(b, 1) != 0xD8) return std::nullopt;
  std::size_t pos = 2;
  for (;;) {
    if (pos >= b.size()) return std::nullopt;
    while (pos < b.size() && byte_at(b, pos) == 0xFF) ++pos;
    if (pos >= b.size()) return std::nullopt;
    const std::size_t marker_at = pos;
    const std::uint8_t marker = byte_at(b, marker_at);
    std::size_t next = 0;
    // These markers stand alone and have no length field, so the walk goes on directly behind
    // them.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
      next = marker_at + 1;
    } else {
      if (b.size() - (marker_at + 1) < 2) return std::nullopt;
      const std::size_t length = big_endian16(b, marker_at + 1);
      // The length counts its own two bytes, so anything below 2 is malformed. The next segment
      // starts at marker_at + 1 + length.
      if (length < 2 || marker_at + 1 + length > b.size()) return std::nullopt;
      next = marker_at + 1 + length;
      if (is_start_of_frame(marker)) {
        // Seven bytes are the length (2), precision (1), height (2) and width (2). Height comes
        // first in the file, which is why the offsets below look swapped.
        if (length < 7) return std::nullopt;
        return Size{big_endian16(b, marker_at + 6), big_endian16(b, marker_at + 4)};
      }
    }
    // Leaves room for a marker and a length. next is always beyond pos, so the walk ends on any
    // input.
    if (next + 4 > b.size()) return std::nullopt;
    pos = next;
  }
}

std::optional<Size> webp_size(std::string_view b) {
  // Thirty bytes cover the furthest read below, the three bytes from 27 to 29.
  if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP" ||
      b.substr(12, 3) != "VP8") {
    return std::nullopt;
  }
  switch (b[15]) {
    case ' ':
      if (b.substr(23, 3) != "\x9d\x01\x2a") return std::nullopt;
      // The low 14 bits are the size; the upper two hold a scaling hint and are masked off.
      return Size{little_endian16(b, 26) & 0x3FFF, little_endian16(b, 28) & 0x3FFF};
    case 'L': {
      if (byte_at(b, 20) != 0x2F) return std::nullopt;
      const std::uint32_t bits = little_endian32(b, 21);
      // Two 14-bit fields, each storing the size minus one: 0 means 1 pixel and 16383 means 16384.
      return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    case 'X':
      return Size{little_endian24(b, 24) + 1, little_endian24(b, 27) + 1};
    default:
      return std::nullopt;
  }
}

bool is_stored_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

constexpr std::array<std::string_view, 6> kRecordKeys = {"fileName", "mimeType", "storedFile",
                                                         "width",    "height",   "importedAt"};

}  // namespace

// The declared type chooses the reader, so PNG bytes announced as "image/jpeg" are unreadable and
// not recognised by content.
Result<ThemeImageCheck> validate_theme_image(std::string_view mime, std::string_view bytes) {
  std::optional<Size> size;
  std::string extension;
  if (mime == "image/png") {
    extension = "png";
    size = png_size(bytes);
  } else if (mime == "image/jpeg") {
    extension = "jpg";
    size = jpeg_size(bytes);
  } else if (mime == "image/webp") {
    extension = "webp";
    size = webp_size(bytes);
  } else {
    return failure(kImageTypeUnsupported);
  }
  if (!size) return failure(kImageUnreadable);
  if (size->width < 1 || size->width > kMaxSide || size->height < 1 || size->height > kMaxSide ||
      std::uint64_t{size->width} * size->height > kMaxPixels) {
    return failure(kImageTooLarge);
  }
  return ThemeImageCheck{extension, size->width, size->height};
}

std::filesystem::path custom_theme_record_path(const std::filesystem::path& state_dir) {
  return state_dir / kThemesFolder / kCustomThemeRecordFile;
}

bool is_safe_custom_background_name(std::string_view name) {
  // The minimum length also rules out "." and "..", whose characters would pass the loop. With no
  // slash or backslash allowed, the name stays a single path component.
  if (name.size() < 18 || name.size() > 160 || !name.starts_with(kCustomBackgroundPrefix)) {
    return false;
  }
  for (char c : name) {
    if (!is_stored_name_char(c)) return false;
  }
  return true;
}

Result<std::string> write_theme_image_info(const ThemeImageInfo& info) {
  static constexpr auto kFields = json::record(
      "ThemeImageInfo", json::field("fileName", &ThemeImageInfo::fileName),
      json::field("mimeType", &ThemeImageInfo::mimeType),
      json::field("storedFile", &ThemeImageInfo::storedFile),
      json::field("width", &ThemeImageInfo::width), json::field("height", &ThemeImageInfo::height),
      json::field("importedAt", &ThemeImageInfo::importedAt));
  return state_file_bytes(json::write(info, kFields), {});
}

Result<ThemeImageInfo> read_theme_image_info(std::string_view text) {
  auto doc = json::read_document(text, {.duplicates = json::Duplicates::Keep});
  if (!doc) return std::move(doc).take_failure();
  if (!doc->value.is_object()) {
    return failure("invalid type: " + json::describe_found(doc->value) +
                   ", expected struct ThemeImageInfo");
  }
  // The reader keeps the first of repeated keys; a known key must not repeat.
  std::array<int, kRecordKeys.size()> seen{};
  for (const json::Member& member : doc->top_members) {
    for (std::size_t k = 0; k < kRecordKeys.size(); ++k) {
      // The counter moves only when the key matches, so the second occurrence reaches 2 and fails.
      // Unknown keys are ignored, repeated or not.
      if (member.key == kRecordKeys[k] && ++seen[k] > 1) {
        return failure("duplicate field `" + member.key + "`" + json::at(member.value_end));
      }
    }
  }
  const json::Value& v = doc->value;
  for (std::string_view key : kRecordKeys) {
    // Done for all keys first, so that the v.at calls below find what they ask for.
    if (!v.contains(key)) return failure("missing field `" + std::string(key) + "`");
  }
  ThemeImageInfo info;
  auto text_field = [&](std::string_view key, std::string& out) -> Status {
    const json::Value& field = v.at(key);
    if (!field.is_string()) {
      return failure("invalid type: " + json::describe_found(field) + ", expected a string");
    }
    out = field.get<std::string>();
    return {};
  };
  auto size_field = [&](std::string_view key, std::uint32_t& out) -> Status {
    const json::Value& field = v.at(key);
    // The unsigned test comes first and refuses negative numbers and fractions. The range test
    // precedes the cast, which would turn 4294967296 into 0.
    if (!field.is_number_unsigned() ||
        field.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return failure("invalid value: " + json::describe_found(field) + ", expected u32");
    }
    out = static_cast<std::uint32_t>(field.get<std::uint64_t>());
    return {};
  };
  // All six readers run, left to right, before the loop starts; the failure returned is the first
  // in this order.
  for (Status s : {text_field("fileName", info.fileName), text_field("mimeType", info.mimeType),
                   text_field("storedFile", info.storedFile), size_field("width", info.width),
                   size_field("height", info.height), text_field("importedAt", info.importedAt)}) {
    if (!s) return std::move(s).take_failure();
  }
  return info;
}

Result<CustomThemeImage> load_custom_theme_image(const std::filesystem::path& state_dir) {
  auto text = os::read_regular_file(custom_theme_record_path(state_dir), kMaxRecordBytes);
  // An oversized record counts as broken, whereas one that cannot be read or is not UTF-8 counts
  // as no background at all.
  if (!text && text.error().fault == os::ReadFault::too_large) return failure(kCustomRecordBroken);
  if (!text || !is_valid_utf8(*text)) return failure(kNoCustomBackground);
  auto info = read_theme_image_info(*text);
  if (!info) return failure(kCustomRecordBroken);
  // Must stay before the join below, since the name comes from a file and becomes part of a path.
  if (!is_safe_custom_background_name(info->storedFile)) return failure(kCustomFileNameUnsafe);
  auto bytes =
      os::read_regular_file(state_dir / kThemesFolder / info->storedFile, kMaxThemeImageBytes);
  if (!bytes) {
    if (bytes.error().fault == os::ReadFault::too_large) return failure(kCustomFileTooLarge);
    return failure(kCustomFileMissing);
  }
  auto check = validate_theme_image(info->mimeType, *bytes);
  if (!check) return std::move(check).take_failure();
  // Notices a stored file that was exchanged for a picture of another size; one of equal size
  // passes.
  if (check->width != info->width || check->height != info->height) {
    return failure(kCustomSizeChanged);
  }
  return CustomThemeImage{std::move(*info), std::move(*bytes)};
}

// Base64 writes four characters for every three bytes, so the result is about a third larger than
// the picture.
std::string image_data_url(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + base64_encode(bytes);
}

}  // namespace helmwise::appearance
