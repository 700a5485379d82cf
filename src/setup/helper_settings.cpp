/*
 * Finds out which gateway Codex's TOML settings pass to the token helper, by walking to the
 * provider's auth args and checking the switch before the gateway argument. The outer optional
 * tells whether a helper is configured, the inner one whether it names a gateway.
 */
#include "setup/helper_settings.h"

#include "common/state_read.h"
#include "common/utf8.h"
#include "setup/codex_config.h"
#include "setup/gateway_secret.h"
#include "setup/toml_edit.h"

namespace helmwise {

std::optional<std::optional<std::string>> token_helper_gateway_in_settings(
    const std::filesystem::path& codex_config_path, std::string_view provider_id) {
  auto raw = read_state_file(codex_config_path, kModelCatalogCap);
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  auto doc = toml_edit::parse(*raw);
  if (!doc) return std::nullopt;
  // A missing table gives an empty view, so one null test covers each level of the path.
  const toml::node* args = (*doc)["model_providers"][provider_id]["auth"]["args"].node();
  const toml::array* list = args ? args->as_array() : nullptr;
  if (!list || list->empty()) return std::nullopt;
  const toml::value<std::string>* first = list->get(0)->as_string();
  if (!first || (first->get() != kTokenHelperSwitch && first->get() != kEarlierTokenHelperSwitch)) {
    return std::nullopt;
  }
  // Codex runs it as <command> <args…>: the helper's argv[3] is args[2].
  if (list->size() < 3) return std::optional<std::string>();
  const toml::value<std::string>* third = list->get(2)->as_string();
  if (!third || !std::string_view(third->get()).starts_with(kTokenHelperGatewayPrefix)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(third->get().substr(kTokenHelperGatewayPrefix.size()));
}

}  // namespace helmwise
