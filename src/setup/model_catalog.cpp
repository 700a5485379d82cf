/*
 * Builds the model catalog that Codex reads, from the models and modalities held in the install
 * state. write_model_catalog makes one entry per available model and hands the whole document to
 * the state file writer. Apart from the id, texts, modalities and priority, the entries are
 * identical.
 */
#include "setup/model_catalog.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common/app_paths.h"
#include "common/state_file.h"
#include "common/strict_json.h"
#include "setup/failure_texts.h"

namespace helmwise {
namespace {

// Each pair is the effort id and its description; the array order is the order of the levels in
// the catalog.
constexpr std::array<std::pair<const char*, const char*>, 5> kReasoningLevels{{
    {"minimal", "Minimal reasoning"},
    {"low", "Light reasoning"},
    {"medium", "Balanced reasoning"},
    {"high", "More reasoning"},
    {"xhigh", "Extra reasoning"},
}};

// A model with no reported modalities gets text and image. Once a list exists, even an empty one,
// text comes first and known extras follow once each: {"image", "video", "image"} gives {"text",
// "image"}, and {} gives {"text"}.
std::vector<std::string> input_modalities(const InstallState& state, std::string_view model) {
  auto reported = state.modelInputModalities.find(std::string(model));
  if (reported == state.modelInputModalities.end()) return {"text", "image"};
  std::vector<std::string> out{"text"};
  for (const std::string& m : reported->second) {
    bool known = m == "text" || m == "image" || m == "audio";
    if (known && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

}  // namespace

nlohmann::json build_model_catalog_entry(const InstallState& state, std::string_view model) {
  // nlohmann::json keeps object keys in a std::map: ascending byte order.
  nlohmann::json levels = nlohmann::json::array();
  for (const auto& [effort, description] : kReasoningLevels) {
    // nlohmann::json turns a list of pairs that start with strings into an object, so each level
    // is pushed as an object with two keys.
    levels.push_back({{"description", description}, {"effort", effort}});
  }
  const std::string id(model);
  // Priority marks the configured model with 0 and others with 10. With model "a" and available
  // models "b", "a", the array order stays b, a while "a" has the lower number.
  return {
      {"base_instructions",
       "You are Codex, a coding agent. Follow the user's instructions and use the available tools "
       "carefully."},
      {"default_reasoning_level", "medium"},
      {"default_reasoning_summary", "none"},
      {"default_verbosity", "low"},
      {"description", id + " via " + state.gatewayBaseUrl},
      {"display_name", id + " \u00B7 " + state.providerDisplayName},
      {"experimental_supported_tools", nlohmann::json::array()},
      {"input_modalities", input_modalities(state, model)},
      {"priority", model == state.model ? 0 : 10},
      {"shell_type", "shell_command"},
      {"slug", id},
      {"support_verbosity", false},
      {"supported_in_api", true},
      {"supported_reasoning_levels", std::move(levels)},
      {"supports_parallel_tool_calls", true},
      {"supports_reasoning_summaries", false},
      {"truncation_policy", {{"limit", 10000}, {"mode", "tokens"}}},
      {"visibility", "list"},
  };
}

Result<std::filesystem::path> write_model_catalog(const std::filesystem::path& state_dir,
                                                  const InstallState& state) {
  const std::filesystem::path target = state_dir / kModelCatalogFile;
  // Created as an array up front, so a state without available models writes an empty list and not
  // null.
  nlohmann::json models = nlohmann::json::array();
  for (const std::string& model : state.availableModels) {
    models.push_back(build_model_catalog_entry(state, model));
  }
  nlohmann::json document = nlohmann::json::object();
  document["models"] = std::move(models);
  // Ids come from the gateway: bytes that are not UTF-8 become U+FFFD
  // rather than failing the setup.
  if (Status written = write_state_file(
          target, document,
          {kModelCatalogMakeFailed, kModelCatalogCheckFailed, kModelCatalogWriteFailed});
      !written) {
    return std::move(written).take_failure();
  }
  return target;
}

}  // namespace helmwise
