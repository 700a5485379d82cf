#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"

namespace helmwise {

// Helmwise's routing state, the content of config.json in the state folder.
struct InstallState {
  std::string version;
  std::string providerId;
  std::string providerDisplayName;
  std::string model;
  std::string gatewayBaseUrl;
  std::string tokenMode;  // "static" or "none"
  std::string wireApi;    // "responses"
  std::vector<std::string> availableModels;
  // Ordered by model id in byte order (std::string compares as unsigned bytes).
  std::map<std::string, std::vector<std::string>> modelInputModalities;
  std::optional<std::string> keyPath;
  std::optional<std::string> secretStorage;
  std::optional<std::string> modelCatalogPath;
  std::optional<std::string> responsesVerifiedAt;
  std::optional<std::string> responsesProtocol;
  std::optional<std::string> transactionId;
  std::string installedAt;

  bool operator==(const InstallState&) const = default;
};

// Strict reader of config.json's text: required keys, exact types, a known
// key given twice refused, unknown keys ignored, nothing after the object.
Result<InstallState> deserialize_install_state(std::string_view text);

// The file form: pretty JSON (two spaces), keys in the record's order,
// absent optional keys left out, no final newline (the saver adds it).
std::string serialize_install_state(const InstallState& state);

Result<InstallState> read_install_state(const std::filesystem::path& state_dir);
Status save_install_state(const std::filesystem::path& state_dir, const InstallState& state);

// Drops the Responses evidence when it belongs to this gateway and model.
Status revoke_responses_verification(std::string_view gateway_base_url, std::string_view model);

}  // namespace helmwise
