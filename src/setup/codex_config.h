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

// Helmwise's own values of the top-level keys it sets, beyond those it
// always knows (its provider ids, the effort it writes, a catalog under
// ".../Helmwise/runtime/"): the models and catalogs of routing states. A
// value equal to one of them is taken for Helmwise's, never the user's.
struct HelmwiseValues {
  std::vector<std::string> models;
  std::vector<std::string> catalogPaths;

  void add(const InstallState& state);
};

// The values of the routing state in `state_dir` (none when it cannot be read).
HelmwiseValues helmwise_values_in(const std::filesystem::path& state_dir);

// Drops Helmwise's content (and the earlier product's) from the text of a
// settings file, line by line; it also cleans files that no longer parse.
// A catalog key of the user's own stays. Line ends become "\n" and the
// result is trimmed at both ends. Expects UTF-8.
std::string strip_managed_config_lines(std::string_view text, const HelmwiseValues& known = {});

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
// that names the provider or a start marker, or a catalog key naming a
// catalog of Helmwise's. A comment or a value that merely mentions them is
// not managed. Text that does not parse is searched literally.
bool codex_config_text_has_managed_content(std::string_view text, const HelmwiseValues& known = {});
// The same for the file (false when the file does not exist).
Result<bool> codex_config_has_managed_content(const std::filesystem::path& codex_config_path,
                                              const HelmwiseValues& known = {});

// Whether the text is a TOML document whose top level has no `key`.
bool codex_config_text_lacks_key(std::string_view text, std::string_view key);

// Takes Helmwise's content out of the file; a file left empty is deleted.
// With `drop_empty_providers_header` a [model_providers] header left with
// nothing under it goes too. Answers whether the file changed.
Result<bool> remove_managed_codex_settings(const std::filesystem::path& codex_config_path,
                                           const HelmwiseValues& known = {},
                                           bool drop_empty_providers_header = false);

// The text without Helmwise's content, each top-level key Helmwise sets
// given the user's own value: the first found in `current`, then in
// `backups` (earlier config.toml files, newest first: "" for a file that did
// not exist, nothing for one that cannot be trusted) that is not one of
// Helmwise's values. The oldest backup, from before Helmwise's first change,
// counts as it is, a key's absence included, unless it holds Helmwise's
// content. A key without a user value goes; one the file no longer holds
// goes back beside its old neighbours. A [model_providers] header that the
// oldest backup lacks goes when nothing is left under it. Nothing when
// `current` is not a TOML document.
std::optional<std::string> codex_config_text_before_helmwise(
    std::string_view current, const std::vector<std::optional<std::string>>& backups,
    const HelmwiseValues& known);

// Whether giving the file its user's values back would change more than its
// line ends.
Result<bool> codex_settings_restorable(const std::filesystem::path& codex_config_path,
                                       const std::vector<std::optional<std::string>>& backups,
                                       const HelmwiseValues& known);

// Gives the file its user's values back as above, falling back to the
// removal where the file does not parse; a file left empty is deleted.
// Answers whether the file changed.
Result<bool> restore_codex_settings_before_helmwise(
    const std::filesystem::path& codex_config_path,
    const std::vector<std::optional<std::string>>& backups, const HelmwiseValues& known);

}  // namespace helmwise
