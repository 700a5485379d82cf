#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "os/result.h"

namespace helmwise {

// Secrets "protected for the current user". The names and failure texts are
// those of the Windows calls because callers show them and stored files name
// the storage "dpapi"; here the per-user secret box does the work.

// CryptProtectData. Fails with "CryptProtectData failed: {reason}".
Result<std::string> dpapi_protect(std::string_view bytes);

// CryptUnprotectData. A blob that is tampered with or was protected by
// another user fails with "CryptUnprotectData failed: The data is invalid."
Result<std::string> dpapi_unprotect(std::string_view bytes);

// The Windows calls take a 32-bit length: inputs of 4 GiB or more fail with
// "Secret is too large for DPAPI". Both calls above check through this.
Status check_dpapi_size(std::uint64_t size);

// Opens a secret as stored with its storage word: "dpapi" is unprotected,
// "plain" or "" is returned as it is. Anything else fails ("keychain" is the
// macOS store; other words are unknown). Words are compared exactly.
Result<std::string> open_stored_secret(std::string_view bytes, std::string_view kind);

}  // namespace helmwise
