#include "platform/usage.h"

#include <utility>

#include "common/record_fields.h"
#include "platform/wire_reader.h"
#include "platform_token/platform_api.h"

namespace helmwise {
namespace {

std::optional<PlatformUsageModelV1> decode_model(const json::Value& value) {
  WireReader in(value);
  PlatformUsageModelV1 out;
  in.text("model", out.model);
  in.i64("requests", out.requests);
  in.i64("input_tokens", out.inputTokens);
  in.i64("output_tokens", out.outputTokens);
  return in.finish(std::move(out));
}

std::optional<PlatformUsageDayV1> decode_day(const json::Value& value) {
  WireReader in(value);
  PlatformUsageDayV1 out;
  in.text("day", out.day);
  in.i64("requests", out.requests);
  in.i64("tokens", out.tokens);
  return in.finish(std::move(out));
}

std::optional<PlatformInviteeV1> decode_invitee(const json::Value& value) {
  WireReader in(value);
  PlatformInviteeV1 out;
  in.text("id", out.id);
  in.text("email", out.email);
  in.text("name", out.name);
  in.text("plan", out.plan);
  in.text("created_at", out.createdAt);
  return in.finish(std::move(out));
}

std::optional<PlatformCommissionV1> decode_commission(const json::Value& value) {
  WireReader in(value);
  PlatformCommissionV1 out;
  in.text("id", out.id);
  in.text("invitee_id", out.inviteeId);
  in.text("plan", out.plan);
  in.i64("amount_cents", out.amountCents);
  in.i64("recharge_amount_cents", out.rechargeAmountCents);
  in.text("status", out.status);
  in.text("created_at", out.createdAt);
  in.nullable_text("settled_at", out.settledAt);
  return in.finish(std::move(out));
}

// One session GET whose reply is read as `decode` says; every failure is
// nothing.
template <class Decode>
auto fetch_view(std::string_view api_base, std::string_view token, const char* path, Decode decode)
    -> decltype(decode(std::declval<const json::Value&>())) {
  PlatformCall call;
  call.path = path;
  call.session_token = std::string(token);
  call.api_base = std::string(api_base);
  auto reply = send_platform_request(call);
  if (!reply) return std::nullopt;
  return decode(*reply);
}

}  // namespace

std::optional<PlatformUsageV1> decode_platform_usage(const json::Value& reply) {
  WireReader in(reply);
  PlatformUsageV1 out;
  in.text("day", out.day);
  in.i64("used", out.used);
  in.i64("limit", out.limit);
  in.i64("tokens_used", out.tokensUsed);
  in.i64("tokens_limit", out.tokensLimit);
  in.i64("balance", out.balance);
  in.list("models", out.models, decode_model);
  in.list("daily", out.daily, decode_day);
  return in.finish(std::move(out));
}

std::optional<PlatformReferralsV1> decode_platform_referrals(const json::Value& reply) {
  WireReader in(reply);
  PlatformReferralsV1 out;
  in.text("code", out.code);
  in.u64("invitee_count", out.inviteeCount);
  in.i64("pending_amount_cents", out.pendingAmountCents);
  in.i64("settled_amount_cents", out.settledAmountCents);
  in.f64("rebate_rate", out.rebateRate);
  in.list("invitees", out.invitees, decode_invitee);
  in.list("commissions", out.commissions, decode_commission);
  return in.finish(std::move(out));
}

namespace {
using json::field;

constexpr auto kUsageModelFields =
    json::record("PlatformUsageModelV1", field("model", &PlatformUsageModelV1::model),
                 field("requests", &PlatformUsageModelV1::requests),
                 field("inputTokens", &PlatformUsageModelV1::inputTokens),
                 field("outputTokens", &PlatformUsageModelV1::outputTokens));

constexpr auto kUsageDayFields = json::record(
    "PlatformUsageDayV1", field("day", &PlatformUsageDayV1::day),
    field("requests", &PlatformUsageDayV1::requests), field("tokens", &PlatformUsageDayV1::tokens));

// The lists' elements are written by their own field lists.
constexpr auto kUsageFields = json::record(
    "PlatformUsageV1", field("day", &PlatformUsageV1::day), field("used", &PlatformUsageV1::used),
    field("limit", &PlatformUsageV1::limit), field("tokensUsed", &PlatformUsageV1::tokensUsed),
    field("tokensLimit", &PlatformUsageV1::tokensLimit),
    field("balance", &PlatformUsageV1::balance),
    field("models", &PlatformUsageV1::models,
          [](const std::vector<PlatformUsageModelV1>& m) {
            return json::write_list(m, kUsageModelFields);
          }),
    field("daily", &PlatformUsageV1::daily, [](const std::vector<PlatformUsageDayV1>& d) {
      return json::write_list(d, kUsageDayFields);
    }));

constexpr auto kInviteeFields = json::record(
    "PlatformInviteeV1", field("id", &PlatformInviteeV1::id),
    field("email", &PlatformInviteeV1::email), field("name", &PlatformInviteeV1::name),
    field("plan", &PlatformInviteeV1::plan), field("createdAt", &PlatformInviteeV1::createdAt));

constexpr auto kCommissionFields =
    json::record("PlatformCommissionV1", field("id", &PlatformCommissionV1::id),
                 field("inviteeId", &PlatformCommissionV1::inviteeId),
                 field("plan", &PlatformCommissionV1::plan),
                 field("amountCents", &PlatformCommissionV1::amountCents),
                 field("rechargeAmountCents", &PlatformCommissionV1::rechargeAmountCents),
                 field("status", &PlatformCommissionV1::status),
                 field("createdAt", &PlatformCommissionV1::createdAt),
                 field("settledAt", &PlatformCommissionV1::settledAt));

constexpr auto kReferralsFields =
    json::record("PlatformReferralsV1", field("code", &PlatformReferralsV1::code),
                 field("inviteeCount", &PlatformReferralsV1::inviteeCount),
                 field("pendingAmountCents", &PlatformReferralsV1::pendingAmountCents),
                 field("settledAmountCents", &PlatformReferralsV1::settledAmountCents),
                 field("rebateRate", &PlatformReferralsV1::rebateRate),
                 field("invitees", &PlatformReferralsV1::invitees,
                       [](const std::vector<PlatformInviteeV1>& i) {
                         return json::write_list(i, kInviteeFields);
                       }),
                 field("commissions", &PlatformReferralsV1::commissions,
                       [](const std::vector<PlatformCommissionV1>& c) {
                         return json::write_list(c, kCommissionFields);
                       }));
}  // namespace

json::Value to_json_value(const PlatformUsageV1& usage) { return json::write(usage, kUsageFields); }

json::Value to_json_value(const PlatformReferralsV1& referrals) {
  return json::write(referrals, kReferralsFields);
}

std::optional<PlatformReferralsV1> fetch_platform_referrals(std::string_view api_base,
                                                            std::string_view token) {
  return fetch_view(api_base, token, "/api/v1/referrals/me", decode_platform_referrals);
}

std::optional<PlatformUsageV1> fetch_platform_usage(std::string_view api_base,
                                                    std::string_view token) {
  return fetch_view(api_base, token, "/api/v1/usage/me", decode_platform_usage);
}

}  // namespace helmwise
