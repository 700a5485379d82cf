#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "codex_account/usage.h"
#include "common/strict_json.h"
#include "os/result.h"

namespace helmwise {

// What the last import learned about the Codex account.
struct AccountSnapshotV1 {
  std::uint8_t schemaVersion = 1;
  std::string importedAt;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> planType;
  std::optional<std::string> accountId;
  std::optional<AccountUsageV1> usage;  // none when it could not be fetched

  bool operator==(const AccountSnapshotV1&) const = default;
};

json::Value to_json_value(const AccountSnapshotV1& snapshot);

// The texts that came from the login file or an account service (email,
// name, plan, credit balance) through `mask_outside_text`; the account id
// stays as it is, as in `mask_profile_texts`.
void mask_snapshot_texts(AccountSnapshotV1& snapshot);

// schemaVersion (0..255) and importedAt required; unknown keys ignored.
Result<AccountSnapshotV1> decode_account_snapshot_v1(const json::Value& value);

inline constexpr const char* kAccountSnapshotFile = "account-snapshot.json";

// Replaces account-snapshot.json in the state folder with the protected
// snapshot in its envelope. Fails with a text and leaves the old file.
Status save_account_snapshot(const std::filesystem::path& state_dir,
                             const AccountSnapshotV1& snapshot);

// The saved snapshot, or nothing for a missing, foreign or damaged file.
// Never changes the file and reports nothing.
std::optional<AccountSnapshotV1> read_account_snapshot(const std::filesystem::path& state_dir);

}  // namespace helmwise
