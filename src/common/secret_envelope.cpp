/*
 * Wraps a protected secret in a small JSON record and gets it back. Sealing runs the secret
 * through dpapi_protect, turns the result into Base64 and fills a SecretEnvelope, which the write
 * function renders as state file bytes. The way back has two steps: the bytes are parsed and
 * decoded into an envelope, then its payload and storage word go to the opening function. Reading
 * returns kind, storage and slot as found and compares them with nothing. One field table drives
 * both writing and reading, so the two directions stay in step.
 */
#include "common/secret_envelope.h"

#include <array>
#include <cstdint>

#include "common/data_protection.h"
#include "common/identifiers.h"
#include "common/record_fields.h"
#include "common/state_file.h"
#include "common/strict_json.h"
#include "common/utf8.h"

namespace helmwise {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time. Each byte outside the alphabet, "=" included, keeps -1, which
// the decoder takes as a refusal. The loop stops at 64 so that the array's closing NUL gets no
// entry.
constexpr std::array<int, 256> decode_table() {
  std::array<int, 256> t{};
  for (int& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<int, 256> kDecode = decode_table();

constexpr auto kEnvelopeFields =
    json::record("SecretEnvelope",
                 json::field("schemaVersion", &SecretEnvelope::schemaVersion, json::read_apart),
                 json::field("kind", &SecretEnvelope::kind, json::Need::Required),
                 json::field("storage", &SecretEnvelope::storage, json::Need::Required),
                 json::field("slot", &SecretEnvelope::slot, json::Need::Required),
                 json::field("payload", &SecretEnvelope::payload));

// The strict parser stores a number without a minus sign as unsigned and one with it as signed,
// hence two integer branches. 255 is accepted, while 256 and -1 drop to the "invalid value" text
// at the end. 1.0 is a float and gets "invalid type".
Result<std::uint8_t> read_schema_version(const json::Value& object) {
  auto it = object.find("schemaVersion");
  if (it == object.end()) return failure("missing field `schemaVersion`");
  const json::Value& v = *it;
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <= 255) return static_cast<std::uint8_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    const std::int64_t n = v.get<std::int64_t>();
    if (n >= 0 && n <= 255) return static_cast<std::uint8_t>(n);
  } else {
    return failure("invalid type: " + json::describe_found(v) + ", expected u8");
  }
  return failure("invalid value: " + json::describe_found(v) + ", expected u8");
}

}  // namespace

std::string secret_envelope_slot(std::string_view prefix, const std::filesystem::path& state_dir) {
  return std::string(prefix) + sha256_hex(to_valid_utf8(state_dir.native()));
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The one or two bytes left over sit at the top of the 24 bits, with zeros below. "M" (0x4D)
    // gives n = 0x4D0000, so the indexes are 19 and 16 and the output is "TQ==".
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised in the last group alone. Elsewhere "=" goes through the table, yields
    // -1 and fails, as does the second character of "T===".
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = 0;
      if (k < 4 - pad) {
        v = kDecode[static_cast<unsigned char>(text[i + k])];
        if (v < 0) return std::nullopt;  // also "=" anywhere but the end
      }
      // A padded place still shifts in six zero bits, so the bytes below stay at fixed positions
      // in n.
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // Bits the padding leaves unused must be zero, as the encoder writes them.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

Result<std::string> write_secret_envelope(const SecretEnvelope& envelope) {
  const json::Value v = json::write(envelope, kEnvelopeFields);
  return state_file_bytes(v, {});
}

Result<SecretEnvelope> read_secret_envelope(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::move(value).take_failure();
  if (!value->is_object()) {
    return failure("invalid type: " + json::describe_found(*value) + ", expected an envelope");
  }
  // Read before the record, so a bad version is reported ahead of a fault in another field. The
  // record decoder leaves this field to us, and it is filled in below.
  auto version = read_schema_version(*value);
  if (!version) return std::move(version).take_failure();
  auto out = json::read_record(*value, kEnvelopeFields);
  if (!out) return std::move(out).take_failure();
  out->schemaVersion = *version;
  return out;
}

Result<SecretEnvelope> seal_secret_envelope(std::string kind, std::string slot,
                                            std::string_view secret) {
  auto sealed = dpapi_protect(secret);
  if (!sealed) return std::move(sealed).take_failure();
  SecretEnvelope out;
  out.kind = std::move(kind);
  out.storage = "dpapi";
  out.slot = std::move(slot);
  // An empty blob leaves the payload unset, so it is written as null and not as an empty string.
  if (!sealed->empty()) out.payload = base64_encode(*sealed);
  return out;
}

Result<std::string> open_secret_payload(std::string_view payload, std::string_view storage) {
  auto bytes = base64_decode_strict(payload);
  if (!bytes) return failure("payload is not valid Base64");
  return open_stored_secret(*bytes, storage);
}

}  // namespace helmwise
