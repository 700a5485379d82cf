/*
 * Fetches and decodes two views that belong to a session token: the day's usage and the referrals.
 * Both go through fetch_view, which sends one request with the caller's base address and token and
 * hands the reply to the matching decoder. A failed request and an unreadable reply both come out
 * as nothing, without a reason. The field tables serve reading and writing alike: .reply gives the
 * platform's key where it differs from the one written out. No state is kept between calls, and
 * the stored session is neither read nor changed here.
 */
#include "platform/usage.h"

#include <utility>

#include "common/record_fields.h"
#include "platform_token/platform_api.h"

namespace helmwise {
namespace {

using json::field;

// The replies' keys are snake_case only; the lists' elements are written and
// read by their own field lists.
constexpr auto kUsageModelFields =
    json::record("PlatformUsageModelV1", field("model", &PlatformUsageModelV1::model),
                 field("requests", &PlatformUsageModelV1::requests),
                 field("inputTokens", &PlatformUsageModelV1::inputTokens).reply("input_tokens"),
                 field("outputTokens", &PlatformUsageModelV1::outputTokens).reply("output_tokens"));

// No .reply is needed: the three keys are single words, spelled alike in snake_case and camelCase.
constexpr auto kUsageDayFields = json::record(
    "PlatformUsageDayV1", field("day", &PlatformUsageDayV1::day),
    field("requests", &PlatformUsageDayV1::requests), field("tokens", &PlatformUsageDayV1::tokens));

// The element tables for models and daily are passed in by name, so they have to be defined above
// this one. A reply with "tokens_used": 1200 fills tokensUsed and is written back as "tokensUsed":
// 1200.
constexpr auto kUsageFields =
    json::record("PlatformUsageV1", field("day", &PlatformUsageV1::day),
                 field("used", &PlatformUsageV1::used), field("limit", &PlatformUsageV1::limit),
                 field("tokensUsed", &PlatformUsageV1::tokensUsed).reply("tokens_used"),
                 field("tokensLimit", &PlatformUsageV1::tokensLimit).reply("tokens_limit"),
                 field("balance", &PlatformUsageV1::balance),
                 field("models", &PlatformUsageV1::models, kUsageModelFields),
                 field("daily", &PlatformUsageV1::daily, kUsageDayFields));

// No field is marked as required, so an invitee sent without a name keeps the empty string from
// the struct's default.
constexpr auto kInviteeFields =
    json::record("PlatformInviteeV1", field("id", &PlatformInviteeV1::id),
                 field("email", &PlatformInviteeV1::email), field("name", &PlatformInviteeV1::name),
                 field("plan", &PlatformInviteeV1::plan),
                 field("createdAt", &PlatformInviteeV1::createdAt).reply("created_at"));

// Amounts are whole cents, so 12.50 is carried as 1250. settledAt is the one member here that can
// be without a value.
constexpr auto kCommissionFields =
    json::record("PlatformCommissionV1", field("id", &PlatformCommissionV1::id),
                 field("inviteeId", &PlatformCommissionV1::inviteeId).reply("invitee_id"),
                 field("plan", &PlatformCommissionV1::plan),
                 field("amountCents", &PlatformCommissionV1::amountCents).reply("amount_cents"),
                 field("rechargeAmountCents", &PlatformCommissionV1::rechargeAmountCents)
                     .reply("recharge_amount_cents"),
                 field("status", &PlatformCommissionV1::status),
                 field("createdAt", &PlatformCommissionV1::createdAt).reply("created_at"),
                 field("settledAt", &PlatformCommissionV1::settledAt).reply("settled_at"));

// inviteeCount is read from its own key, and nothing here compares it with the length of invitees.
// It is unsigned, so a negative count is out of its range; rebateRate is the only figure in this
// table that may have a fraction.
constexpr auto kReferralsFields =
    json::record("PlatformReferralsV1", field("code", &PlatformReferralsV1::code),
                 field("inviteeCount", &PlatformReferralsV1::inviteeCount).reply("invitee_count"),
                 field("pendingAmountCents", &PlatformReferralsV1::pendingAmountCents)
                     .reply("pending_amount_cents"),
                 field("settledAmountCents", &PlatformReferralsV1::settledAmountCents)
                     .reply("settled_amount_cents"),
                 field("rebateRate", &PlatformReferralsV1::rebateRate).reply("rebate_rate"),
                 field("invitees", &PlatformReferralsV1::invitees, kInviteeFields),
                 field("commissions", &PlatformReferralsV1::commissions, kCommissionFields));

// One session GET whose reply is read as `decode` says; every failure is
// nothing.
template <class Decode>
auto fetch_view(std::string_view api_base, std::string_view token, const char* path, Decode decode)
    -> decltype(decode(std::declval<const json::Value&>())) {
  PlatformCall call;
  call.path = path;
  // The views are copied into strings the call owns, so it does not depend on the caller's
  // buffers.
  call.session_token = std::string(token);
  // Unlike the plan requests, which leave this member alone, these go to the base the caller
  // names.
  call.api_base = std::string(api_base);
  auto reply = send_platform_request(call);
  // nullopt fits because the function's return type is the decoder's own; a Decode that does not
  // return an optional would not compile here.
  if (!reply) return std::nullopt;
  return decode(*reply);
}

}  // namespace

// Not the inverse of to_json_value, although both use one table: that writes "tokensUsed" while
// this reads "tokens_used". Written JSON passed back in would leave tokensUsed at 0.
std::optional<PlatformUsageV1> decode_platform_usage(const json::Value& reply) {
  return json::read_reply(reply, kUsageFields);
}

std::optional<PlatformReferralsV1> decode_platform_referrals(const json::Value& reply) {
  return json::read_reply(reply, kReferralsFields);
}

json::Value to_json_value(const PlatformUsageV1& usage) { return json::write(usage, kUsageFields); }

json::Value to_json_value(const PlatformReferralsV1& referrals) {
  // Invitees and commissions are written through their own tables, so a commission's "settled_at"
  // from the reply comes out as "settledAt".
  return json::write(referrals, kReferralsFields);
}

std::optional<PlatformReferralsV1> fetch_platform_referrals(std::string_view api_base,
                                                            std::string_view token) {
  return fetch_view(api_base, token, "/api/v1/referrals/me", decode_platform_referrals);
}

std::optional<PlatformUsageV1> fetch_platform_usage(std::string_view api_base,
                                                    std::string_view token) {
  // Sent separately from the referrals request, so either view can be there while the other is
  // nothing.
  return fetch_view(api_base, token, "/api/v1/usage/me", decode_platform_usage);
}

}  // namespace helmwise
