#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"

namespace helmwise::os {

// Protects secrets for the current user: AES-256-GCM under a random key kept
// in <local data>/Helmwise/protect/user.key (file 0600, folder 0700, both
// owned by the user). Anyone who can read that file can open the blobs, so
// the key file and its folder are checked on every load.
//
// Blob: "HWSB" | version 0x01 | 12-byte nonce | ciphertext | 16-byte tag,
// with the first five bytes authenticated as well.

// Encrypts `plain`. Creates the key on first use; processes racing to create
// it settle on one key.
Result<std::string> seal(std::string_view plain);

// Removes what a key creation that a kill cut short left in the key folder:
// the temp files "user.key.tmp-<16 lower-case hex digits>" that hold key
// material (a creation that fails removes its own). Best effort; answers
// what it removed. A creation of this process under way is waited for.
std::vector<std::filesystem::path> remove_leftover_key_files();

// Decrypts a blob from seal(). Never creates a key. A blob that is malformed
// or does not authenticate (tampered, or sealed under another user's key)
// fails with "The data is invalid."; key-file problems have their own texts.
Result<std::string> open(std::string_view blob);

// For a process that only opens or seals a blob and exits (the token
// helper), called before anything else uses the crypto library: it skips
// filling the library's tables of legacy algorithm names, which the blobs'
// cipher does not need, and its clean-up at exit. Not for a process that
// also speaks TLS or looks algorithms up by name.
void use_short_lived_crypto();

}  // namespace helmwise::os
