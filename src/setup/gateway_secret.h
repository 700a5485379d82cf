#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/result.h"

namespace helmwise {

// The gateway key that the stored values point at: nothing for token mode
// "none", the trimmed key for "static" (refused when it holds a control
// character). Failure texts are English (the
// token helper prints them for Codex) and never hold the key.
Result<std::optional<std::string>> resolve_gateway_secret(
    std::string_view token_mode, const std::optional<std::string>& key_path,
    const std::optional<std::string>& secret_storage);

}  // namespace helmwise
