/*
 * Assembles PNG, JPEG and WebP headers as byte strings for a chosen width and height. Small
 * helpers turn numbers into big-endian or little-endian bytes, and the format builders join them:
 * JPEG segments into a whole JPEG, WebP chunks into a RIFF wrapper. Nothing is range-checked, so
 * callers pass values that fit the field.
 */
#pragma once

// Picture headers built byte by byte, enough for the header check: the
// check never decodes pixels, so no real picture is needed.
#include <cstdint>
#include <initializer_list>
#include <string>

namespace helmwise::appearance::test_images {

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

inline std::string be16(std::uint32_t v) { return bytes({int(v >> 8 & 0xFF), int(v & 0xFF)}); }
inline std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
inline std::string le16(std::uint32_t v) { return bytes({int(v & 0xFF), int(v >> 8 & 0xFF)}); }
inline std::string le24(std::uint32_t v) { return le16(v & 0xFFFF) + bytes({int(v >> 16 & 0xFF)}); }
inline std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

inline std::string png(std::uint32_t width, std::uint32_t height) {
  // Width sits at offset 16 and height at 20, so the size is complete after 24 of the 33 bytes.
  // The CRC field is simply zero.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
         bytes({8, 6, 0, 0, 0}) + be32(0);
}

// One segment: marker, big-endian length (counting itself), payload.
inline std::string jpeg_segment(int marker, const std::string& payload) {
  return bytes({0xFF, marker}) + be16(static_cast<std::uint32_t>(payload.size() + 2)) + payload;
}

inline std::string jpeg_app0() {
  return jpeg_segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
}

// Start of frame: precision, height, width, one component.
inline std::string jpeg_sof(int marker, std::uint32_t width, std::uint32_t height) {
  return jpeg_segment(marker, bytes({8}) + be16(height) + be16(width) + bytes({1, 1, 0x11, 0}));
}

inline std::string jpeg(std::uint32_t width, std::uint32_t height) {
  return bytes({0xFF, 0xD8}) + jpeg_app0() + jpeg_sof(0xC0, width, height) + bytes({0xFF, 0xD9});
}

inline std::string riff_webp(const std::string& chunk) {
  // Padding body to 26 bytes makes the result at least 34 bytes; the padding counts in the RIFF
  // size.
  std::string body = "WEBP" + chunk;
  while (body.size() < 26) body += '\0';
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

inline std::string webp_lossy(std::uint32_t width_field, std::uint32_t height_field) {
  return riff_webp("VP8 " + le32(20) + bytes({0x30, 0x01, 0x00, 0x9D, 0x01, 0x2A}) +
                   le16(width_field) + le16(height_field) + std::string(10, '\0'));
}

inline std::string webp_lossless(std::uint32_t width, std::uint32_t height) {
  // Both sizes are stored minus one, 14 bits each: 300 x 200 becomes 299 | 199 << 14 = 3260715. A
  // size of 0 would wrap around.
  std::uint32_t bits = (width - 1) | (height - 1) << 14;
  return riff_webp("VP8L" + le32(10) + bytes({0x2F}) + le32(bits) + std::string(5, '\0'));
}

inline std::string webp_extended(std::uint32_t width, std::uint32_t height) {
  return riff_webp("VP8X" + le32(10) + bytes({0, 0, 0, 0}) + le24(width - 1) + le24(height - 1));
}

}  // namespace helmwise::appearance::test_images
