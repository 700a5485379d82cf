#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/result.h"

namespace helmwise {

// A stored key and the gateway it was saved for (none in a file of an
// earlier version).
struct StoredGatewayKey {
  std::string key;
  std::optional<std::string> gateway;
};

// The gateway key that the stored values point at: nothing for token mode
// "none", the trimmed key for "static" (refused when it holds a control
// character), with its gateway. Failure texts are English (the token helper
// prints them for Codex) and never hold the key.
Result<std::optional<StoredGatewayKey>> read_gateway_key(
    std::string_view token_mode, const std::optional<std::string>& key_path,
    const std::optional<std::string>& secret_storage);

// The key alone, whatever gateway it was saved for.
Result<std::optional<std::string>> resolve_gateway_secret(
    std::string_view token_mode, const std::optional<std::string>& key_path,
    const std::optional<std::string>& secret_storage);

// The key for a request to `gateway`: a key saved for another gateway is
// refused with "Gateway secret was saved for another gateway" (a file of an
// earlier version names none and is taken).
Result<std::optional<std::string>> resolve_gateway_secret_for(
    std::string_view gateway, std::string_view token_mode,
    const std::optional<std::string>& key_path, const std::optional<std::string>& secret_storage);

// Argument 3 of the token helper's command line in the settings this build
// writes (after the switch and the state file): the gateway Codex sends the
// key to, after this prefix.
inline constexpr std::string_view kTokenHelperGatewayPrefix = "--gateway=";

inline constexpr const char* kKeyForAnotherGateway = "Gateway secret was saved for another gateway";
inline constexpr const char* kKeyWithoutGateway = "Gateway secret was saved without its gateway";

// Whether the token helper hands out `stored` when Codex runs it with
// `helper_gateway` (its `--gateway=` argument; nothing for settings of an
// earlier version, which name none, as their key files do): both must name
// the same gateway, or neither any. The helper and the status judge by it.
Status check_helper_key_gateway(const StoredGatewayKey& stored,
                                const std::optional<std::string_view>& helper_gateway);

// The token helper's switch in the settings the earlier product name wrote,
// which the helper still answers.
inline constexpr const char* kEarlierTokenHelperSwitch = "--mossgate-token-helper";

}  // namespace helmwise
