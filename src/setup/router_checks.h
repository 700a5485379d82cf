#pragma once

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

// Trims key and model, normalises the gateway, bounds the key's length and
// refuses a key with a control character.
Result<SetupOptions> normalize_setup_options(const SetupOptions& options);

// The key the setup stages send, from already normalised options: none for
// noAuth, the typed key, or the key saved for this same gateway.
Result<std::optional<std::string>> resolve_router_key(const SetupOptions& normalized);

// The saved key for the saved gateway; a key file saved for another gateway
// (left by a run that failed half-way) is refused.
Result<std::optional<std::string>> read_saved_gateway_secret(const InstallState& state);

// The body of the model discovery command.
Result<ModelDiscoveryResult> discover_gateway_models(const GatewayProbeRequest& request);

}  // namespace helmwise
