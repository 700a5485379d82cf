#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.h"

namespace helmwise {

// The wrapper around a protected record kept in a state file: what the
// record is, how its payload was protected, and which state folder it was
// written for. Each state file that holds a secret names its own kind and
// slot prefix; the form is shared.
struct SecretEnvelope {
  std::uint8_t schemaVersion = 1;
  std::string kind;
  std::string storage;
  std::string slot;
  std::optional<std::string> payload;  // Base64; none = null or missing

  bool operator==(const SecretEnvelope&) const = default;
};

// `prefix` followed by the lower-case SHA-256 of the state folder's path,
// taken over the path text exactly as given (invalid UTF-8 as U+FFFD).
std::string secret_envelope_slot(std::string_view prefix, const std::filesystem::path& state_dir);

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Only what base64_encode writes: alphabet characters, exact padding, zero
// unused bits, no white space.
std::optional<std::string> base64_decode_strict(std::string_view text);

// The file form: a state file (two-space indentation, keys in declared
// order, one final "\n"). Bytes that are not UTF-8 are written as U+FFFD.
Result<std::string> write_secret_envelope(const SecretEnvelope& envelope);

// Reads a file's bytes. Unknown keys are ignored; a repeated key, a wrong
// type, a missing required key or a schemaVersion outside 0..255 fails.
Result<SecretEnvelope> read_secret_envelope(std::string_view bytes);

// Protects `secret` for the current user and wraps it with storage "dpapi";
// an empty protected blob is written as a null payload. Fails with the text
// of dpapi_protect.
Result<SecretEnvelope> seal_secret_envelope(std::string kind, std::string slot,
                                            std::string_view secret);

// The secret behind a payload: strict Base64, then opened by its storage
// word as open_stored_secret does.
Result<std::string> open_secret_payload(std::string_view payload, std::string_view storage);

}  // namespace helmwise
