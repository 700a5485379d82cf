#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "codex_account/account_snapshot.h"
#include "codex_account/codex_auth.h"
#include "codex_account/local_data.h"
#include "common/strict_json.h"
#include "os/result.h"

namespace helmwise {

// The local Codex account view's record: the login, the last import and
// what Codex keeps locally. Carries no token.
struct CodexAccountStatus {
  std::uint8_t schemaVersion = 1;
  std::string loginState;  // "chatgpt", "api_key" or "not_logged_in"
  std::optional<std::string> authMode;
  std::string authPath;
  std::optional<std::string> lastRefresh;
  std::optional<CodexAccountProfile> profile;
  std::optional<AccountSnapshotV1> snapshot;
  std::string snapshotPath;
  CodexLocalData localData;
  std::string message;

  bool operator==(const CodexAccountStatus&) const = default;
};

json::Value to_json_value(const CodexAccountStatus& status);

// Reads the login file, the snapshot and the local data afresh. Fails only
// with the login file's own text.
Result<CodexAccountStatus> load_codex_account_status(const std::filesystem::path& codex_home,
                                                     const std::filesystem::path& state_dir);

// The command's work: the state folder and the Codex home from the
// environment, then load_codex_account_status.
Result<CodexAccountStatus> codex_account_status_task();

// What the status says, and an import fails with, when Codex has no login.
inline constexpr const char* kImportNotLoggedIn =
    "未检测到 Codex 登录。请先在终端运行 codex login，再回到此页导入";

}  // namespace helmwise
