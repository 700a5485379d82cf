#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/result.h"

namespace helmwise {

// The token helper's reading of config.json: three keys, the rest ignored.
struct TokenHelperState {
  std::string tokenMode;
  std::optional<std::string> keyPath;
  std::optional<std::string> secretStorage;
};

Result<TokenHelperState> parse_token_helper_state(std::string_view text);

// The gateway the command line names, if it names one.
std::optional<std::string_view> token_helper_gateway(int argc, const char* const* argv);

// The key for Codex, nothing for token mode "none", or a failure text. A key
// is given only for the gateway it was saved for: `gateway` from the command
// line, or none for both the key file and the settings of an earlier version.
Result<std::optional<std::string>> read_token_helper_state(
    const std::string& path, const std::optional<std::string_view>& gateway);

// Codex runs this executable as its authentication command. Not a
// token-helper call: nullopt, and the application starts. Otherwise the key
// is printed and the exit code returned (0, 1 with a text on standard error,
// 2 without a state path).
std::optional<int> run_token_helper(int argc, const char* const* argv);

// Whether the command line asks for the token helper (what run_token_helper
// answers, as against nullopt).
bool is_token_helper_call(int argc, const char* const* argv);

}  // namespace helmwise
