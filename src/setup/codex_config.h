#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"
#include "setup/install_state.h"

namespace helmwise {

// What Codex runs to get the gateway key: this executable in token-helper
// mode with the path of config.json and the gateway.
struct TokenHelperCommand {
  std::string command;
  std::vector<std::string> args;

  bool operator==(const TokenHelperCommand&) const = default;
};

inline constexpr const char* kTokenHelperSwitch = "--helmwise-token-helper";

// Drops Helmwise's content (and the earlier product's) from the text of a
// settings file, line by line; it also cleans files that no longer parse.
// Line ends become "\n" and the result is trimmed at both ends. Expects UTF-8.
std::string strip_managed_config_lines(std::string_view text);

// What an edit keeps of `text` before it sets Helmwise's values: the same,
// but with the user's own top-level model keys left where they stand.
std::string kept_user_config_lines(std::string_view text);

// The writer's work on text: the new config.toml for `existing`, or the
// failure that write_codex_config reports.
Result<std::string> edit_codex_config_text(std::string_view existing, const InstallState& state,
                                           const std::optional<TokenHelperCommand>& helper);

// Points Codex at the gateway: top-level model keys and the provider table
// "helmwise_router" (with its auth table unless the token mode is "none").
// Everything else in the file stays as the user wrote it. Nothing is written
// unless the whole new text has been checked.
Status write_codex_config(const std::filesystem::path& codex_config_path, const InstallState& state,
                          const std::optional<TokenHelperCommand>& helper);

// Whether the file can be read as a settings file (or is missing), with
// write_codex_config's failure: for a check before anything else is changed.
Status check_codex_config_readable(const std::filesystem::path& codex_config_path);

// The helper's arguments name the gateway as well: it gives the key only
// for the gateway the key was saved for.
Result<TokenHelperCommand> build_token_helper_command(const std::filesystem::path& state_dir,
                                                      std::string_view gateway);

// Whether the text routes Codex through the saved gateway and model, and,
// unless the token mode is "none", hands Codex the key through the token
// helper (the provider's auth table).
bool codex_config_text_matches_state(std::string_view text, const InstallState& state);
// The same for the file; false when it cannot be read or parsed.
bool codex_config_matches_state(const std::filesystem::path& codex_config_path,
                                const InstallState& state);

// Whether the text holds Helmwise's content: something the removal drops
// that names the provider, the catalog key or a start marker. A comment or
// a value that merely mentions them is not managed. Text that does not
// parse is searched literally.
bool codex_config_text_has_managed_content(std::string_view text);
// The same for the file (false when the file does not exist).
Result<bool> codex_config_has_managed_content(const std::filesystem::path& codex_config_path);

// Takes Helmwise's content out of the file; a file left empty is deleted.
// Answers whether the file changed.
Result<bool> remove_managed_codex_settings(const std::filesystem::path& codex_config_path);

// The text without Helmwise's content, as remove_managed_codex_settings
// leaves it, except that each top-level key Helmwise sets (model,
// model_provider, model_reasoning_effort, model_catalog_json) that still
// holds what Helmwise wrote (`wrote`, the routing state) gets back its line
// from `original` (config.toml before Helmwise first changed it), or goes
// where `original` had none; a value the user changed since stays. A
// [model_providers] header that `original` lacks goes when nothing is left
// under it. Nothing when `current` or `original` is not a TOML document.
std::optional<std::string> codex_config_text_before_helmwise(std::string_view current,
                                                             std::string_view original,
                                                             const InstallState& wrote);

// The same for the file, falling back to the removal where the texts do not
// parse; a file left empty is deleted. Answers whether the file changed.
Result<bool> restore_codex_settings_before_helmwise(const std::filesystem::path& codex_config_path,
                                                    std::string_view original,
                                                    const InstallState& wrote);

}  // namespace helmwise
