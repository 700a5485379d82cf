#include "platform/usage.h"

#include <utility>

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

json::Value to_json_value(const PlatformUsageV1& usage) {
  json::Value models = json::Value::array();
  for (const PlatformUsageModelV1& m : usage.models) {
    json::Value v = json::Value::object();
    v["model"] = m.model;
    v["requests"] = m.requests;
    v["inputTokens"] = m.inputTokens;
    v["outputTokens"] = m.outputTokens;
    models.push_back(std::move(v));
  }
  json::Value daily = json::Value::array();
  for (const PlatformUsageDayV1& d : usage.daily) {
    json::Value v = json::Value::object();
    v["day"] = d.day;
    v["requests"] = d.requests;
    v["tokens"] = d.tokens;
    daily.push_back(std::move(v));
  }
  json::Value v = json::Value::object();
  v["day"] = usage.day;
  v["used"] = usage.used;
  v["limit"] = usage.limit;
  v["tokensUsed"] = usage.tokensUsed;
  v["tokensLimit"] = usage.tokensLimit;
  v["balance"] = usage.balance;
  v["models"] = std::move(models);
  v["daily"] = std::move(daily);
  return v;
}

json::Value to_json_value(const PlatformReferralsV1& referrals) {
  json::Value invitees = json::Value::array();
  for (const PlatformInviteeV1& i : referrals.invitees) {
    json::Value v = json::Value::object();
    v["id"] = i.id;
    v["email"] = i.email;
    v["name"] = i.name;
    v["plan"] = i.plan;
    v["createdAt"] = i.createdAt;
    invitees.push_back(std::move(v));
  }
  json::Value commissions = json::Value::array();
  for (const PlatformCommissionV1& c : referrals.commissions) {
    json::Value v = json::Value::object();
    v["id"] = c.id;
    v["inviteeId"] = c.inviteeId;
    v["plan"] = c.plan;
    v["amountCents"] = c.amountCents;
    v["rechargeAmountCents"] = c.rechargeAmountCents;
    v["status"] = c.status;
    v["createdAt"] = c.createdAt;
    v["settledAt"] = json::or_null(c.settledAt);
    commissions.push_back(std::move(v));
  }
  json::Value v = json::Value::object();
  v["code"] = referrals.code;
  v["inviteeCount"] = referrals.inviteeCount;
  v["pendingAmountCents"] = referrals.pendingAmountCents;
  v["settledAmountCents"] = referrals.settledAmountCents;
  v["rebateRate"] = referrals.rebateRate;
  v["invitees"] = std::move(invitees);
  v["commissions"] = std::move(commissions);
  return v;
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
