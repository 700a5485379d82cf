#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codex_account/account_snapshot.h"
#include "codex_account/account_status.h"
#include "codex_account/codex_auth.h"
#include "codex_account/usage.h"
#include "os/clock.h"
#include "os/result.h"

namespace helmwise {

// The snapshot of one import: who is logged in and the usage, if any. The
// token's expiry is not kept.
AccountSnapshotV1 build_account_snapshot(const CodexAccountProfile& profile,
                                         const std::optional<AccountUsageV1>& usage,
                                         std::string imported_at);

// Imports Codex's ChatGPT login with its quota usage into the snapshot,
// refreshing the tokens once when they expire within a minute or the usage
// service refuses them; answers the fresh status with the import's message.
Result<CodexAccountStatus> import_codex_login(const std::filesystem::path& codex_home,
                                              const std::filesystem::path& state_dir,
                                              std::string_view account_api_base,
                                              const os::Clock& clock = os::system_clock_source());

// The command's work: the state folder, the Codex home and the account
// service base from the environment, then import_codex_login.
Result<CodexAccountStatus> codex_account_import_task();

// Seconds since 1970 of an RFC 3339 date-time ("2026-01-31T08:00:00Z",
// "2026-01-31T16:00:00.5+08:00"); nothing for any other text.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

inline constexpr const char* kImportApiKeyLogin =
    "当前是 API Key 登录方式，没有可导入的 Codex 账号信息。如需使用账号配额，请运行 codex login "
    "改用账号登录";

}  // namespace helmwise
