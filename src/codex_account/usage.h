#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/strict_json.h"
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

}  // namespace helmwise
