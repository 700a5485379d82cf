#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/strict_json.h"
#include "helmwise/account_config.h"
#include "os/clock.h"
#include "os/result.h"

namespace helmwise {

// One rate-limit window of the quota.
struct UsageWindowV1 {
  std::uint8_t usedPercent = 0;  // 0..100 when fetched
  std::uint64_t limitWindowSeconds = 0;
  std::uint64_t resetAfterSeconds = 0;
  std::optional<std::string> resetAt;

  bool operator==(const UsageWindowV1&) const = default;
};

struct UsageCreditsV1 {
  bool hasCredits = false;
  bool unlimited = false;
  std::optional<std::string> balance;  // as the service wrote it

  bool operator==(const UsageCreditsV1&) const = default;
};

// The quota usage at one moment.
struct AccountUsageV1 {
  std::string fetchedAt;
  bool allowed = true;
  bool limitReached = false;
  std::optional<UsageWindowV1> primaryWindow;
  std::optional<UsageWindowV1> secondaryWindow;
  std::optional<UsageCreditsV1> credits;

  bool operator==(const AccountUsageV1&) const = default;
};

// Every key in record order, absent values as null.
json::Value to_json_value(const UsageWindowV1& window);
json::Value to_json_value(const UsageCreditsV1& credits);
json::Value to_json_value(const AccountUsageV1& usage);

// Reading a stored usage back: unknown keys ignored; a missing required key
// or a wrong type fails the whole record (repeated keys are the strict
// reader's to refuse).
Result<AccountUsageV1> decode_account_usage_v1(const json::Value& value);

// ---- Fetching the usage ---------------------------------------------------

// The account backend Codex itself talks to (a build setting).
inline constexpr std::string_view DEFAULT_ACCOUNT_API_BASE = build::kAccountApiBase;

// HELMWISE_ACCOUNT_API_BASE trimmed, when set, valid UTF-8 and not blank;
// else the built-in base. A trailing "/" is kept; callers strip it.
std::string resolve_account_api_base();

// The current UTC time in whole seconds ("2026-01-31T08:00:00Z"), a clock
// before 1970 as the epoch; fails with "生成当前时间失败".
Result<std::string> current_time_text(const os::Clock& clock = os::system_clock_source());

struct UsageFetchError {
  enum class Kind { AuthExpired, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

// GET <base>/wham/usage with the access token. 401 and 403 are AuthExpired
// (the caller may refresh and retry); everything else is Failed. The token
// goes only to https or to http on a loopback host, and a token or account id
// with a control character is refused before anything is sent.
// The client of the account service and of its token endpoint: its own
// time-outs, https-only redirects, and a loopback http target never sent
// through a proxy off this machine.
HttpClient account_service_client(const Url& target);

Expected<AccountUsageV1, UsageFetchError> fetch_codex_usage(
    std::string_view base, std::string_view access_token,
    const std::optional<std::string>& account_id,
    const os::Clock& clock = os::system_clock_source());

// One rate-limit window of the service's reply, or nothing.
std::optional<UsageWindowV1> parse_usage_window(const json::Value* value);

// The usage reply's body limit.
inline constexpr std::size_t kUsageBodyLimit = 1'048'576;

inline constexpr const char* kUsageAuthExpired =
    "Codex 登录状态已过期。请在终端运行 codex login 重新登录后，再回到此页导入";

}  // namespace helmwise
