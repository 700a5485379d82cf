#include "platform/usage.h"

#include <limits>
#include <utility>

#include "platform_token/platform_api.h"

namespace helmwise {
namespace {

// Reads the optional fields of one wire object; the first bad value marks
// the whole reply unreadable. The strict reader has already refused a
// repeated key and anything after the document.
class WireObject {
 public:
  explicit WireObject(const json::Value& value) : value_(value), ok_(value.is_object()) {}

  bool ok() const { return ok_; }

  void text(const char* key, std::string& out) {
    if (const json::Value* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        ok_ = false;
      }
    }
  }

  // Absent and null both mean none.
  void nullable_text(const char* key, std::optional<std::string>& out) {
    if (const json::Value* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else if (!v->is_null()) {
        ok_ = false;
      }
    }
  }

  // The reader keeps non-negative integers unsigned and numbers beyond the
  // 64-bit ranges as floats; a float is never an integer here, 1.0 included.
  void i64(const char* key, std::int64_t& out) {
    if (const json::Value* v = find(key)) {
      if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          ok_ = false;
        } else {
          out = static_cast<std::int64_t>(u);
        }
      } else if (v->is_number_integer()) {
        out = v->get<std::int64_t>();
      } else {
        ok_ = false;
      }
    }
  }

  void u64(const char* key, std::uint64_t& out) {
    if (const json::Value* v = find(key)) {
      if (v->is_number_unsigned()) {
        out = v->get<std::uint64_t>();
      } else {
        ok_ = false;
      }
    }
  }

  void f64(const char* key, double& out) {
    if (const json::Value* v = find(key)) {
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        ok_ = false;
      }
    }
  }

  template <class T, class Decode>
  void list(const char* key, std::vector<T>& out, Decode decode) {
    const json::Value* v = find(key);
    if (!v) return;
    if (!v->is_array()) {
      ok_ = false;
      return;
    }
    for (const json::Value& element : *v) {
      std::optional<T> item = decode(element);
      if (!item) {
        ok_ = false;
        return;
      }
      out.push_back(std::move(*item));
    }
  }

 private:
  const json::Value* find(const char* key) const {
    if (!ok_) return nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

  const json::Value& value_;
  bool ok_;
};

template <class T>
std::optional<T> finish(const WireObject& in, T out) {
  if (!in.ok()) return std::nullopt;
  return out;
}

std::optional<PlatformUsageModelV1> decode_model(const json::Value& value) {
  WireObject in(value);
  PlatformUsageModelV1 out;
  in.text("model", out.model);
  in.i64("requests", out.requests);
  in.i64("input_tokens", out.inputTokens);
  in.i64("output_tokens", out.outputTokens);
  return finish(in, std::move(out));
}

std::optional<PlatformUsageDayV1> decode_day(const json::Value& value) {
  WireObject in(value);
  PlatformUsageDayV1 out;
  in.text("day", out.day);
  in.i64("requests", out.requests);
  in.i64("tokens", out.tokens);
  return finish(in, std::move(out));
}

std::optional<PlatformInviteeV1> decode_invitee(const json::Value& value) {
  WireObject in(value);
  PlatformInviteeV1 out;
  in.text("id", out.id);
  in.text("email", out.email);
  in.text("name", out.name);
  in.text("plan", out.plan);
  in.text("created_at", out.createdAt);
  return finish(in, std::move(out));
}

std::optional<PlatformCommissionV1> decode_commission(const json::Value& value) {
  WireObject in(value);
  PlatformCommissionV1 out;
  in.text("id", out.id);
  in.text("invitee_id", out.inviteeId);
  in.text("plan", out.plan);
  in.i64("amount_cents", out.amountCents);
  in.i64("recharge_amount_cents", out.rechargeAmountCents);
  in.text("status", out.status);
  in.text("created_at", out.createdAt);
  in.nullable_text("settled_at", out.settledAt);
  return finish(in, std::move(out));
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
  WireObject in(reply);
  PlatformUsageV1 out;
  in.text("day", out.day);
  in.i64("used", out.used);
  in.i64("limit", out.limit);
  in.i64("tokens_used", out.tokensUsed);
  in.i64("tokens_limit", out.tokensLimit);
  in.i64("balance", out.balance);
  in.list("models", out.models, decode_model);
  in.list("daily", out.daily, decode_day);
  return finish(in, std::move(out));
}

std::optional<PlatformReferralsV1> decode_platform_referrals(const json::Value& reply) {
  WireObject in(reply);
  PlatformReferralsV1 out;
  in.text("code", out.code);
  in.u64("invitee_count", out.inviteeCount);
  in.i64("pending_amount_cents", out.pendingAmountCents);
  in.i64("settled_amount_cents", out.settledAmountCents);
  in.f64("rebate_rate", out.rebateRate);
  in.list("invitees", out.invitees, decode_invitee);
  in.list("commissions", out.commissions, decode_commission);
  return finish(in, std::move(out));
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
    v["settledAt"] = c.settledAt ? json::Value(*c.settledAt) : json::Value(nullptr);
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
