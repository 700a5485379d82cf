#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "os/clock.h"
#include "os/result.h"

namespace helmwise {

// CODEX_REFRESH_TOKEN_URL_OVERRIDE trimmed, when set, valid UTF-8 and not
// blank; else the built-in token endpoint.
std::string resolve_refresh_token_url();

// Exchanges the refresh token at the token endpoint and writes the new tokens
// back into Codex's auth.json (replaced in one step, or left as it was).
// auth.json and its folder are checked for a write-back, and the space for
// it held, before the exchange, so new tokens are never issued only to be
// dropped. Answers the new access token as received.
Result<std::string> refresh_codex_tokens(const std::filesystem::path& auth_path,
                                         const std::optional<std::string>& refresh_token,
                                         std::string_view token_url,
                                         const os::Clock& clock = os::system_clock_source());

// auth.json as Codex's own writer lays it out: two-space indentation, the
// members of every object in ascending byte order, no final newline.
Result<std::string> serialize_auth_document(const json::Value& document);

// What the write-back may need beyond auth.json as it stands, held on the
// disk before the exchange: the new tokens in place of the old and an added
// last_refresh. The service's set today is about 4 KiB (two signed tokens of
// some 2 KiB and a short refresh token); this takes a whole set twice that
// size even over blank old tokens, and costs a refusal only on a disk with
// less than this free.
inline constexpr std::size_t kAuthWriteBackRoom = 8'192;

// The token reply's body limit.
inline constexpr std::size_t kRefreshBodyLimit = 65'536;

inline constexpr const char* kRefreshAuthExpired =
    "Codex 登录状态已过期。请在终端运行 codex login 重新登录后再导入";
inline constexpr const char* kNoRefreshToken =
    "Codex 登录状态已过期，且没有可刷新的 refresh_token。请在终端运行 codex login 重新登录";

}  // namespace helmwise
