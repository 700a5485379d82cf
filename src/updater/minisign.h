#pragma once

#include <string_view>

#include "os/result.h"

namespace helmwise {

// Checks a detached minisign signature over `data`. `public_key_b64` and
// `signature_b64` are the Base64 forms of a minisign public-key file and of
// a signature file, as the release feed and the build carry them. Both
// signature algorithms are accepted: "Ed" (Ed25519 over the data) and "ED"
// (Ed25519 over its BLAKE2b-512 hash); the key id must match, and the global
// signature must cover the signature and its trusted comment. Fails with a
// short English text naming the fault.
Status verify_minisign_signature(std::string_view public_key_b64, std::string_view signature_b64,
                                 std::string_view data);

}  // namespace helmwise
