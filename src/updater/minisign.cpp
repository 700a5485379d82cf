/*
 * Checks a file's bytes against a detached signature and a public key, both of which arrive as
 * Base64-wrapped text files. Data passes through two layers of Base64: the outer one yields the
 * text of the file, and a line inside that text holds the binary record of algorithm tag, key id
 * and key or signature. The decoders turn those texts into plain structs of raw bytes, and the
 * verifier then compares key ids, picks the message form the tag asks for and runs two Ed25519
 * checks. No state is kept between calls, and the first step that fails ends the check with its
 * own text.
 */
#include "updater/minisign.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/secret_envelope.h"
#include "common/utf8.h"

namespace helmwise {
namespace {

constexpr std::size_t kAlgLength = 2;
constexpr std::size_t kKeyIdLength = 8;
constexpr std::size_t kPublicKeyLength = 32;
constexpr std::size_t kSignatureLength = 64;
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Raw bytes, not text: both strings may contain zero bytes, so their size counts and they must not
// be treated as C strings.
struct PublicKey {
  std::string key_id;
  std::string key;
};

// The parts of a signature file after decoding. `signature` covers the data or its hash, while
// `global_signature` covers `signature` followed by `trusted_comment`.
struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line end adds no empty line, but an empty line in the middle is kept: "a\n\nb\n" gives
  // "a", "" and "b". The views point into `text`, so the caller's string must outlive them.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The outer Base64 wrapping of the feed and the build: it must hold a text.
Result<std::string> unwrap(std::string_view b64, std::string_view what) {
  auto decoded = base64_decode_strict(b64);
  if (!decoded) return failure(std::string(what) + " is not valid Base64");
  if (!is_valid_utf8(*decoded)) return failure(std::string(what) + " is not valid UTF-8 text");
  return std::move(*decoded);
}

// Needs a comment line and then the key line; further lines are ignored. The decoded record must
// be exactly 2 + 8 + 32 = 42 bytes, which keeps the fixed-offset cuts below within bounds.
Result<PublicKey> decode_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return failure("minisign public key: not a public-key file");
  }
  auto raw = base64_decode_strict(trim_ascii(lines[1]));
  if (!raw || raw->size() != kAlgLength + kKeyIdLength + kPublicKeyLength) {
    return failure("minisign public key: malformed key data");
  }
  if (raw->substr(0, kAlgLength) != "Ed") {
    return failure("minisign public key: unsupported algorithm");
  }
  return PublicKey{raw->substr(kAlgLength, kKeyIdLength), raw->substr(kAlgLength + kKeyIdLength)};
}

// The four lines have fixed places: untrusted comment, signature record, trusted comment, global
// signature. The record must be 2 + 8 + 64 = 74 bytes, so a record cut short fails before any part
// is taken from it.
Result<Signature> decode_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return failure("minisign signature: not a signature file");
  }
  auto raw = base64_decode_strict(trim_ascii(lines[1]));
  if (!raw || raw->size() != kAlgLength + kKeyIdLength + kSignatureLength) {
    return failure("minisign signature: malformed signature data");
  }
  Signature sig;
  const std::string alg = raw->substr(0, kAlgLength);
  // The tag differs by letter case alone, so the comparison must stay case-sensitive: "ED" means
  // the signature is over the hash, "Ed" over the data itself.
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg != "Ed") {
    return failure("minisign signature: unsupported algorithm");
  }
  sig.key_id = raw->substr(kAlgLength, kKeyIdLength);
  sig.signature = raw->substr(kAlgLength + kKeyIdLength);
  // Kept without trimming, unlike the Base64 lines, because these exact bytes are part of the
  // signed message; dropping a trailing space would make the global check fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode_strict(trim_ascii(lines[3]));
  if (!global || global->size() != kSignatureLength) {
    return failure("minisign signature: malformed global signature");
  }
  sig.global_signature = std::move(*global);
  return sig;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Returns false for a mismatch and for a failure inside OpenSSL alike, so the caller can't tell
// the two apart and refuses in both cases.
bool ed25519_verify(const std::string& key, const std::string& signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so OpenSSL requires the digest argument to be null here, even
  // for a prehashed signature.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // The call returns 0 for a mismatch and may return a negative value for other errors, so the
  // result is compared with 1 rather than tested for non-zero.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Result<std::string> blake2b_512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) !=
      1) {
    return failure("minisign: BLAKE2b-512 is unavailable");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

}  // namespace

Status verify_minisign_signature(std::string_view public_key_b64, std::string_view signature_b64,
                                 std::string_view data) {
  auto key_text = unwrap(public_key_b64, "update public key");
  if (!key_text) return std::move(key_text).take_failure();
  auto sig_text = unwrap(signature_b64, "update signature");
  if (!sig_text) return std::move(sig_text).take_failure();

  auto key = decode_public_key(*key_text);
  if (!key) return std::move(key).take_failure();
  auto sig = decode_signature(*sig_text);
  if (!sig) return std::move(sig).take_failure();

  // Compared before any cryptography, so a signature from a different key gets a more precise
  // message than a plain mismatch.
  if (sig->key_id != key->key_id) {
    return failure("minisign: the signature was made with another key");
  }
  // Declared outside the block because `message` may become a view into it and is still read by
  // the verification below.
  std::string hashed;
  std::string_view message = data;
  if (sig->prehashed) {
    auto digest = blake2b_512(data);
    if (!digest) return std::move(digest).take_failure();
    hashed = std::move(*digest);
    message = hashed;
  }
  if (!ed25519_verify(key->key, sig->signature, message)) {
    return failure("minisign: the signature does not match the data");
  }
  // The trusted comment is signed together with the signature, so it cannot
  // be changed or moved to another package.
  if (!ed25519_verify(key->key, sig->global_signature, sig->signature + sig->trusted_comment)) {
    return failure("minisign: the trusted comment is not signed by the key");
  }
  return {};
}

}  // namespace helmwise
