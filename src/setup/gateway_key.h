#pragma once

#include <string>
#include <string_view>

#include "os/result.h"

namespace helmwise {

// The gateway key as it goes into router-key.secret, with the storage word
// that config.json records for it.
struct ProtectedGatewayKey {
  std::string bytes;
  std::string storage;  // "dpapi"
};

// Protects the key's UTF-8 bytes, as given, for the current user. A key that
// is blank after trimming fails with "Gateway key is empty" before any
// protection is tried; a protection failure is passed on unchanged.
Result<ProtectedGatewayKey> protect_gateway_key(std::string_view key);

}  // namespace helmwise
