/*
 * Turns the usage structs into JSON and stored JSON back into the structs. Writing goes through
 * constexpr field tables handed to json::write, while reading goes key by key and stops at the
 * first failure. decode_account_usage_v1 drives the reading and hands nested objects to the window
 * and credits decoders, which share the required-field helpers with it. The key names stand in the
 * tables and again in the decoders, so a renamed key must change in both places or a written
 * record no longer reads back.
 */
#include "codex_account/usage.h"

#include <limits>

#include "codex_account/record_fields.h"
#include "common/record_fields.h"

namespace helmwise {
namespace {

using namespace codex_account_detail;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The key is quoted in backticks: missing("allowed") gives "missing field `allowed`".
Failure missing(std::string_view key) {
  return failure("missing field `" + std::string(key) + "`");
}

Failure not_struct(const json::Value& value, const char* record) {
  return failure("invalid type: " + json::describe_found(value) + ", expected struct " + record);
}

// The helper's answer has two layers: the Result fails on a bad value, and the optional inside it
// is empty when the key is absent. Both become failures here, so a struct default such as allowed
// = true never stands in for a missing key.
Result<bool> required_bool(const json::Value& object, std::string_view key) {
  auto v = optional_bool(object, key);
  if (!v) return std::move(v).take_failure();
  if (!*v) return missing(key);
  return **v;
}

// The answer stays 64 bits wide whatever `max` is, so a caller that narrows it must pass the
// largest value its own field can hold.
Result<std::uint64_t> required_unsigned(const json::Value& object, std::string_view key,
                                        std::uint64_t max, const char* expected) {
  auto v = optional_unsigned(object, key, max, expected);
  if (!v) return std::move(v).take_failure();
  if (!*v) return missing(key);
  return **v;
}

// A window that is absent succeeds as an empty optional, but one that is present must be complete.
// An object holding only usedPercent = 40 fails at limitWindowSeconds, and that failure ends the
// whole record.
Result<std::optional<UsageWindowV1>> decode_window(const json::Value& object,
                                                   std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v) return std::optional<UsageWindowV1>();
  if (!v->is_object()) return not_struct(*v, "UsageWindowV1");
  UsageWindowV1 w;
  // The bound is the range of the uint8_t field, not 100, which keeps the cast below lossless. A
  // stored 140 is read back as 140; limiting to 100 happens when the usage is fetched.
  auto used = required_unsigned(*v, "usedPercent", 255, "u8");
  if (!used) return std::move(used).take_failure();
  w.usedPercent = static_cast<std::uint8_t>(*used);
  auto limit = required_unsigned(*v, "limitWindowSeconds", kU64Max, "u64");
  if (!limit) return std::move(limit).take_failure();
  w.limitWindowSeconds = *limit;
  auto reset = required_unsigned(*v, "resetAfterSeconds", kU64Max, "u64");
  if (!reset) return std::move(reset).take_failure();
  w.resetAfterSeconds = *reset;
  // The one member of a window that may be absent, so the optional is taken over without a
  // missing-key check.
  auto at = optional_string(*v, "resetAt");
  if (!at) return std::move(at).take_failure();
  w.resetAt = std::move(*at);
  return std::optional<UsageWindowV1>(std::move(w));
}

// Follows the same rule as decode_window: absent credits are empty, present ones need both flags.
// The balance remains text and is not converted to a number.
Result<std::optional<UsageCreditsV1>> decode_credits(const json::Value& object) {
  const json::Value* v = member(object, "credits");
  if (!v) return std::optional<UsageCreditsV1>();
  if (!v->is_object()) return not_struct(*v, "UsageCreditsV1");
  UsageCreditsV1 c;
  auto has = required_bool(*v, "hasCredits");
  if (!has) return std::move(has).take_failure();
  c.hasCredits = *has;
  auto unlimited = required_bool(*v, "unlimited");
  if (!unlimited) return std::move(unlimited).take_failure();
  c.unlimited = *unlimited;
  auto balance = optional_string(*v, "balance");
  if (!balance) return std::move(balance).take_failure();
  c.balance = std::move(*balance);
  return std::optional<UsageCreditsV1>(std::move(c));
}

}  // namespace

namespace {
// The entries follow the order of the struct's members, the key order the header promises for
// written records.
constexpr auto kUsageWindowV1Fields =
    json::record("UsageWindowV1", json::field("usedPercent", &UsageWindowV1::usedPercent),
                 json::field("limitWindowSeconds", &UsageWindowV1::limitWindowSeconds),
                 json::field("resetAfterSeconds", &UsageWindowV1::resetAfterSeconds),
                 json::field("resetAt", &UsageWindowV1::resetAt));
}  // namespace

json::Value to_json_value(const UsageWindowV1& window) {
  return json::write(window, kUsageWindowV1Fields);
}

namespace {
constexpr auto kUsageCreditsV1Fields =
    json::record("UsageCreditsV1", json::field("hasCredits", &UsageCreditsV1::hasCredits),
                 json::field("unlimited", &UsageCreditsV1::unlimited),
                 json::field("balance", &UsageCreditsV1::balance));
}  // namespace

json::Value to_json_value(const UsageCreditsV1& credits) {
  return json::write(credits, kUsageCreditsV1Fields);
}

namespace {
constexpr auto kAccountUsageV1Fields =
    json::record("AccountUsageV1", json::field("fetchedAt", &AccountUsageV1::fetchedAt),
                 json::field("allowed", &AccountUsageV1::allowed),
                 json::field("limitReached", &AccountUsageV1::limitReached),
                 json::field("primaryWindow", &AccountUsageV1::primaryWindow),
                 json::field("secondaryWindow", &AccountUsageV1::secondaryWindow),
                 json::field("credits", &AccountUsageV1::credits));
}  // namespace

json::Value to_json_value(const AccountUsageV1& usage) {
  return json::write(usage, kAccountUsageV1Fields);
}

// Looks up only the keys it knows, which is why unknown ones pass unnoticed. With several bad
// keys, the failure names the first in the order read here, starting with fetchedAt.
Result<AccountUsageV1> decode_account_usage_v1(const json::Value& value) {
  if (!value.is_object()) return not_struct(value, "AccountUsageV1");
  AccountUsageV1 u;
  auto fetched = optional_string(value, "fetchedAt");
  if (!fetched) return std::move(fetched).take_failure();
  // The outer layer is the Result and the inner one the optional, hence the double dereference
  // below. Only presence is required; the text is not checked to be a time.
  if (!*fetched) return missing("fetchedAt");
  u.fetchedAt = std::move(**fetched);
  auto allowed = required_bool(value, "allowed");
  if (!allowed) return std::move(allowed).take_failure();
  u.allowed = *allowed;
  auto reached = required_bool(value, "limitReached");
  if (!reached) return std::move(reached).take_failure();
  u.limitReached = *reached;
  auto primary = decode_window(value, "primaryWindow");
  if (!primary) return std::move(primary).take_failure();
  u.primaryWindow = std::move(*primary);
  auto secondary = decode_window(value, "secondaryWindow");
  if (!secondary) return std::move(secondary).take_failure();
  u.secondaryWindow = std::move(*secondary);
  auto credits = decode_credits(value);
  if (!credits) return std::move(credits).take_failure();
  u.credits = std::move(*credits);
  return u;
}

}  // namespace helmwise
