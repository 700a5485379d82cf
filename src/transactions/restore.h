#pragma once

#include <filesystem>

#include "contracts/results.h"
#include "os/result.h"

namespace helmwise {

// Puts the managed files back to the newest committed snapshot (else the
// newest legacy snapshot), itself as a "restore" transaction.
Result<RestoreResult> restore_latest_configuration();

// Removes what Helmwise manages from Codex's config.toml as a
// "disconnect_router" transaction; Helmwise's own state files stay.
Result<DisconnectResult> disconnect_from_router();

Status managed_config_still_present_error(const std::filesystem::path& codex_config_path);

}  // namespace helmwise
