#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "os/result.h"
#include "setup/install_state.h"

namespace helmwise {

// One model of Codex's catalog, with the fixed capabilities and defaults
// every gateway model gets. Keys come out in ascending byte order.
nlohmann::json build_model_catalog_entry(const InstallState& state, std::string_view model);

// Writes models.json in the state folder (one entry per available model, in
// their order) and answers its path.
Result<std::filesystem::path> write_model_catalog(const std::filesystem::path& state_dir,
                                                  const InstallState& state);

}  // namespace helmwise
