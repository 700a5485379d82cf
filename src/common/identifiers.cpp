/*
 * Makes random UUIDs and SHA-256 digests as hex text, and checks strings against two fixed forms.
 * Both UUID makers draw 16 fresh random bytes through one helper and differ only in the hyphens.
 * The checks compare bytes with ASCII ranges, so the locale plays no part.
 */
#include "common/identifiers.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "common/hex.h"
#include "os/random.h"

namespace helmwise {
namespace {
std::array<uint8_t, 16> random_uuid_bytes() {
  std::array<uint8_t, 16> b{};
  os::random_bytes(b.data(), b.size());
  // The masks keep the low bits random: 0xAB becomes 0x4B here, and 0xFF in b[8] becomes 0xBF, so
  // the 17th hex digit is 8, 9, a or b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC variant
  return b;
}

std::string hex(const uint8_t* p, size_t n) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(p), n));
}
}  // namespace

std::string new_uuid_string() {
  auto b = random_uuid_bytes();
  std::string h = hex(b.data(), b.size());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string new_uuid_simple() {
  auto b = random_uuid_bytes();
  return hex(b.data(), b.size());
}

bool is_uuid_string(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Hyphens follow 8, 12, 16 and 20 digits, hence these indexes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_safe_identifier(std::string_view text, std::size_t max_len) {
  if (text.empty() || text.size() > max_len) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(digest, len);
}

}  // namespace helmwise
