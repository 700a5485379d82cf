#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace helmwise {

// The gateway that Codex's settings hand the token helper of the provider
// `provider_id` (its `--gateway=` argument), as the helper will read it:
// nothing when the settings run no token helper for it (or cannot be read);
// an inner nothing for a helper without that argument (settings of an
// earlier version).
std::optional<std::optional<std::string>> token_helper_gateway_in_settings(
    const std::filesystem::path& codex_config_path, std::string_view provider_id);

}  // namespace helmwise
