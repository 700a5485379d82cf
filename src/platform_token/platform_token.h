#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helmwise/build_config.h"
#include "os/result.h"

namespace helmwise {

// Access keys the platform issues start with this (case-sensitive).
inline constexpr std::string_view PLATFORM_KEY_PREFIX = build::kPlatformKeyPrefix;

// A platform key: after trimming Unicode white space, at least three bytes
// starting with PLATFORM_KEY_PREFIX. Every other key causes no request.
bool is_platform_key(std::string_view key);

// The verify endpoint's answer.
struct VerifyResponse {
  bool valid = false;
  std::optional<std::string> name;
  std::optional<std::string> plan;
  std::optional<std::string> email;
  std::optional<std::int64_t> balance;
  std::optional<std::int64_t> today_requests;
  std::optional<std::int64_t> today_tokens;
  std::optional<std::int64_t> daily_quota;
  std::optional<std::int64_t> daily_tokens;

  bool operator==(const VerifyResponse&) const = default;
};

// Who a confirmed key belongs to; empty texts are absent.
struct PlatformKeyIdentity {
  std::optional<std::string> name;
  std::optional<std::string> plan;
  std::optional<std::string> email;

  bool operator==(const PlatformKeyIdentity&) const = default;
};

// What the deep diagnosis shows for a key; units are the platform's, and a
// negative limit means unlimited.
struct PlatformKeyBilling {
  std::optional<std::string> plan;
  std::optional<std::string> email;
  std::optional<std::int64_t> balance;
  std::optional<std::int64_t> today_requests;
  std::optional<std::int64_t> today_tokens;
  std::optional<std::int64_t> daily_quota;
  std::optional<std::int64_t> daily_tokens;

  bool operator==(const PlatformKeyBilling&) const = default;
};

// Asks the platform at `base` whether `key` is valid. Succeeds only with
// valid true. The base must be https, or http to a loopback host.
Result<VerifyResponse> verify_platform_token_at(std::string_view key, std::string_view base);

// Nothing for a key that is not a platform key (no request is made); for a
// platform key, its trimmed form verified against the API base.
Result<std::optional<PlatformKeyIdentity>> check_platform_key(
    const std::optional<std::string>& key);

// Verifies the key exactly as given against the API base.
Result<PlatformKeyBilling> verify_platform_token(std::string_view key);

}  // namespace helmwise
