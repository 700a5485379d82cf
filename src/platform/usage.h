#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/strict_json.h"

namespace helmwise {

// Today's usage on the platform, for one model.
struct PlatformUsageModelV1 {
  std::string model;
  std::int64_t requests = 0;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;

  bool operator==(const PlatformUsageModelV1&) const = default;
};

// The usage of one day.
struct PlatformUsageDayV1 {
  std::string day;
  std::int64_t requests = 0;
  std::int64_t tokens = 0;

  bool operator==(const PlatformUsageDayV1&) const = default;
};

// Today's figures against the day's allowance (a negative limit is
// unlimited), the balance and the breakdowns, in the platform's order.
struct PlatformUsageV1 {
  std::string day;
  std::int64_t used = 0;
  std::int64_t limit = 0;
  std::int64_t tokensUsed = 0;
  std::int64_t tokensLimit = 0;
  std::int64_t balance = 0;
  std::vector<PlatformUsageModelV1> models;
  std::vector<PlatformUsageDayV1> daily;

  bool operator==(const PlatformUsageV1&) const = default;
};

struct PlatformInviteeV1 {
  std::string id;
  std::string email;
  std::string name;
  std::string plan;
  std::string createdAt;

  bool operator==(const PlatformInviteeV1&) const = default;
};

struct PlatformCommissionV1 {
  std::string id;
  std::string inviteeId;
  std::string plan;
  std::int64_t amountCents = 0;
  std::int64_t rechargeAmountCents = 0;
  std::string status;
  std::string createdAt;
  std::optional<std::string> settledAt;

  bool operator==(const PlatformCommissionV1&) const = default;
};

// The user's invitation code, the users who registered with it and the
// commissions earned on their recharges.
struct PlatformReferralsV1 {
  std::string code;
  std::uint64_t inviteeCount = 0;
  std::int64_t pendingAmountCents = 0;
  std::int64_t settledAmountCents = 0;
  double rebateRate = 0.0;
  std::vector<PlatformInviteeV1> invitees;
  std::vector<PlatformCommissionV1> commissions;

  bool operator==(const PlatformReferralsV1&) const = default;
};

// The replies of /api/v1/usage/me and /api/v1/referrals/me, read from their
// snake_case form. Every key is optional; only the snake_case keys count.
// Nothing for a reply that is not one JSON object, repeats a key, has null
// (except a commission's settled_at), a wrong type, an integer with a
// fraction or out of range anywhere; one bad list element spoils the reply.
std::optional<PlatformUsageV1> decode_platform_usage(const json::Value& reply);
std::optional<PlatformReferralsV1> decode_platform_referrals(const json::Value& reply);

// Every key in record order, the absent settledAt as null.
json::Value to_json_value(const PlatformUsageV1& usage);
json::Value to_json_value(const PlatformReferralsV1& referrals);

// GET /api/v1/referrals/me and /api/v1/usage/me under `api_base` with the
// session token. Nothing on any failure, a 401 included: these views only
// decorate the status and never change its outcome.
std::optional<PlatformReferralsV1> fetch_platform_referrals(std::string_view api_base,
                                                            std::string_view token);
std::optional<PlatformUsageV1> fetch_platform_usage(std::string_view api_base,
                                                    std::string_view token);

}  // namespace helmwise
