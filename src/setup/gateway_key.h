#pragma once

#include <optional>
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

// What router-key.secret protects: the key together with the gateway base
// address it was saved for. Codex's settings name that gateway to the token
// helper, which refuses a key saved for another one: a run that failed
// half-way on a full or read-only disk may leave Codex's settings of one run
// and the key file of another. A file of an earlier version holds the key
// alone (no record). A key cannot hold a line break (it would not fit in a
// header), so a record is never mistaken for a bare key.
inline constexpr std::string_view kGatewayKeyRecordTag = "helmwise-gateway-key-1\n";

std::string gateway_key_record(std::string_view gateway, std::string_view key);

struct GatewayKeyRecord {
  std::string_view gateway;
  std::string_view key;
};
// The parts of a record; nullopt for anything else (an earlier version's
// bare key).
std::optional<GatewayKeyRecord> split_gateway_key_record(std::string_view plain);

// Protects the key's UTF-8 bytes, as given, bound to `gateway`, for the
// current user. A key that is blank after trimming fails with "Gateway key
// is empty" before any protection is tried; a protection failure is passed
// on unchanged.
Result<ProtectedGatewayKey> protect_gateway_key(std::string_view key, std::string_view gateway);

}  // namespace helmwise
