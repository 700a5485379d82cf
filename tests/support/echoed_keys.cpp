/*
 * Makes keys for tests and searches text for traces of them. long_key_table() and
 * straddling_echo() supply the input, a key and a gateway message quoting it; leaked_piece() then
 * looks for raw fragments first and falls back to leaked_forms() for the encoded copies.
 */
#include "support/echoed_keys.h"

#include <cstdint>
#include <random>

#include "common/secret_envelope.h"

namespace helmwise::test {
namespace {

std::string hex(std::string_view bytes, const char* digits) {
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

}  // namespace

std::vector<std::string> forms_of(const std::string& key) {
  return {key, base64_encode(key), hex(key, "0123456789abcdef"), hex(key, "0123456789ABCDEF")};
}

std::string leaked_forms(const std::string& key, std::string_view text) {
  std::string found;
  for (const std::string& form : forms_of(key)) {
    if (text.find(form) != std::string_view::npos) found += " " + form;
  }
  return found;
}

std::string leaked_piece(const std::string& key, std::string_view text) {
  constexpr std::size_t kPiece = 10;
  // A 24-character key gives 15 windows, starting at 0 to 14. A key shorter than 10 gives none,
  // and only its whole forms are searched.
  for (std::size_t at = 0; at + kPiece <= key.size(); ++at) {
    if (text.find(std::string_view(key).substr(at, kPiece)) != std::string_view::npos) {
      return key.substr(at, kPiece);
    }
  }
  return leaked_forms(key, text);
}

std::vector<KeyCase> long_key_table() {
  std::mt19937 random(20260131);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto run_of = [&](std::size_t n, std::string_view extra = "") {
    const std::string chars = alphabet + std::string(extra);
    std::string out;
    // The output of mt19937 is fixed by the standard, and a plain remainder keeps the keys equal
    // across standard libraries, which a distribution object would not promise.
    for (std::size_t i = 0; i < n; ++i) out += chars[random() % chars.size()];
    return out;
  };
  std::vector<KeyCase> keys;
  for (std::size_t length : {24u, 172u, 260u}) {
    const std::string n = " " + std::to_string(length);
    keys.push_back({"prefixed" + n, "sk-" + run_of(length - 3)});
    keys.push_back({"plain" + n, run_of(length)});
    // header.payload.signature, each piece base64url.
    const std::size_t body = length - 8;
    // The fixed parts "eyJ", ".eyJ" and "." take the 8 characters subtracted above. For length 24
    // the body is 16, split 5, 5 and 6, so the last piece takes the remainder.
    keys.push_back({"JWT" + n, "eyJ" + run_of(body / 3, "-_") + ".eyJ" + run_of(body / 3, "-_") +
                                   "." + run_of(body - 2 * (body / 3), "-_")});
  }
  return keys;
}

std::string straddling_echo(const std::string& key) {
  std::string text = "Incorrect API key provided: ";
  // Pads with dots so that the key's middle lands at 200: a 24-character key starts at 188 and
  // ends before 212.
  text.resize(200 - key.size() / 2, '.');
  return text + key + " (Authorization: Bearer " + key + ")";
}

}  // namespace helmwise::test
