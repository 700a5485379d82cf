#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/requests.h"
#include "contracts/results.h"
#include "os/result.h"
#include "setup/install_state.h"

namespace helmwise {

// Used when the gateway address is left empty: a local Ollama server.
inline constexpr std::string_view kDefaultGatewayUrl = "http://127.0.0.1:11434/v1";
inline constexpr std::size_t kMaxAccessKeyBytes = 16384;

// The one normalised form of a gateway address: http or https, a host, no
// user info, query or fragment, a path ending in "/v1", no trailing "/". An
// empty address with a platform key selects the platform's gateway.
Result<std::string> validate_router_url(std::string_view gateway,
                                        const std::optional<std::string>& key);

// A gateway request as typed, normalised once: the trimmed key and the
// gateway address it selects.
struct GatewayAndKey {
  std::string gateway;
  std::string key;
};

// Trims the key, normalises the gateway (an empty one with a platform key
// selects the platform's), then, when `max_key_bytes` is given, bounds the
// key's length, and refuses a key with a control character.
Result<GatewayAndKey> normalize_gateway_and_key(std::string_view gateway, std::string_view key,
                                                std::optional<std::size_t> max_key_bytes);

// Trims key and model, normalises the gateway, bounds the key's length and
// refuses a key with a control character.
Result<SetupOptions> normalize_setup_options(const SetupOptions& options);

// Where a request's key comes from: typed now, the one saved for exactly
// this gateway, or none.
enum class KeySource { Typed, Saved, None };
struct KeyDecision {
  KeySource source = KeySource::None;
  std::optional<InstallState> saved;  // the saved state for this gateway, when Saved
};

// A typed key first; else, when the caller may use a saved key, the saved
// state (read only then) when it names exactly this normalised gateway;
// else none. Each caller decides what a saved state must hold beyond that.
KeyDecision decide_gateway_key(std::string_view gateway, std::string_view typed_key, bool use_saved,
                               const std::function<std::optional<InstallState>()>& read_saved);

// The key the setup stages send, from already normalised options: none for
// noAuth, the typed key, or the key saved for this same gateway.
Result<std::optional<std::string>> resolve_router_key(const SetupOptions& normalized);

// The saved key for the saved gateway; a key file saved for another gateway
// (left by a run that failed half-way) is refused.
Result<std::optional<std::string>> read_saved_gateway_secret(const InstallState& state);

// The body of the model discovery command.
Result<ModelDiscoveryResult> discover_gateway_models(const GatewayProbeRequest& request);

}  // namespace helmwise
