/*
 * Asks the platform whether an access key is valid and hands on what it says about the owner and
 * usage. verify_platform_token_at does the work: it checks the address, posts the key, judges the
 * reply and decodes it strictly. The two entry points above it differ in what they let through:
 * check_platform_key filters and trims the key first, while verify_platform_token sends whatever
 * it is given. Both resolve the API base anew at each call.
 */
#include "platform_token/platform_token.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "common/url.h"
#include "common/utf8.h"
#include "platform_token/failure_texts.h"
#include "platform_token/platform_api.h"

namespace helmwise {
namespace {

// A reply past this size is refused, not cut: 65536 bytes pass, 65537 do not.
constexpr std::size_t kVerifyBodyLimit = 65536;

// Field readers for the verify reply: a missing or null optional field is
// absent; a wrong type fails the whole reply.
bool read_text(const json::Value& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_i64(const json::Value& object, const char* key, std::optional<std::int64_t>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    // 9223372036854775807 passes and one more fails the reply. Unchecked, the cast would turn it
    // negative, and a negative limit reads as unlimited.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(n);
    return true;
  }
  // 1.0 is refused as well, because the parser stores it as a floating-point number.
  if (!it->is_number_integer()) return false;  // fractions and texts
  out = it->get<std::int64_t>();
  return true;
}

// `valid` is the only required field. A false one still decodes; refusing the key is left to the
// caller.
std::optional<VerifyResponse> decode_verify_response(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value& v = *value;
  VerifyResponse out;
  auto valid = v.find("valid");
  if (valid == v.end() || !valid->is_boolean()) return std::nullopt;
  out.valid = valid->get<bool>();
  bool ok = read_text(v, "name", out.name) && read_text(v, "plan", out.plan) &&
            read_text(v, "email", out.email) && read_i64(v, "balance", out.balance) &&
            read_i64(v, "today_requests", out.today_requests) &&
            read_i64(v, "today_tokens", out.today_tokens) &&
            read_i64(v, "daily_quota", out.daily_quota) &&
            read_i64(v, "daily_tokens", out.daily_tokens);
  if (!ok) return std::nullopt;
  return out;
}

// The decoded reply keeps an empty text as it was sent; it becomes absent only in the results
// built from it.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

bool is_platform_key(std::string_view key) {
  std::string_view trimmed = trim_unicode(key);
  // The length test adds something only when the prefix is shorter than three bytes.
  return trimmed.size() >= 3 && trimmed.starts_with(PLATFORM_KEY_PREFIX);
}

Result<VerifyResponse> verify_platform_token_at(std::string_view key, std::string_view base) {
  const std::string_view address = strip_trailing_slashes(trim_unicode(base));
  if (address.empty()) return failure(kVerifyBaseMissing);

  auto url = parse_url(address);
  if (!url) return failure(kVerifyBaseMalformed);
  // Decided before the request is built, because the body carries the key itself.
  const bool secure = url->scheme == "https" || (url->scheme == "http" && url->host_is_loopback());
  if (!secure) return failure(kVerifyBaseInsecure);
  if (url->host.empty()) return failure(kVerifyBaseHostMissing);

  HttpRequest request;
  request.method = "POST";
  request.url = std::string(address) + "/api/v1/tokens/verify";
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  // Bytes of the key that are not UTF-8 go out as U+FFFD instead of making dump throw.
  request.body = nlohmann::json{{"token", std::string(key)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);

  // True because the body holds the key, which lets the target's address decide whether a proxy
  // may be used.
  const HttpClient client = new_platform_http_client(*url, true);
  // Refusals are judged by their status alone; their bodies are not read.
  auto sent = exchange_platform_request(client, request, kVerifyBodyLimit, 0);
  if (!sent) return failure(kVerifyUnreachable + sent.error().describe());
  const PlatformReply& reply = *sent;
  // The status must come before the read error and the size: with an error limit of 0, a 401 with
  // even a short body has body_exceeds_limit set and would be reported as too large.
  if (reply.status == 401 || reply.status == 403) return failure(kPlatformTokenInvalid);
  if (reply.status >= 400) return failure(kVerifyHttpStatus + std::to_string(reply.status));
  if (reply.read_error) return failure(kVerifyReadFailed + reply.read_error->describe());
  if (reply.body_exceeds_limit) return failure(kVerifyReplyTooLarge);

  auto decoded = decode_verify_response(reply.body);
  if (!decoded) return failure(kVerifyReplyNotJson);
  // A 200 with `valid` false gives the same text as a 401, so callers see one kind of refusal.
  if (!decoded->valid) return failure(kPlatformTokenInvalid);
  return std::move(*decoded);
}

Result<std::optional<PlatformKeyIdentity>> check_platform_key(
    const std::optional<std::string>& key) {
  const std::string base = resolve_platform_api_base();
  // An empty optional inside a success means that nothing was asked; a refused key or a failed
  // request is a failure instead.
  if (!key || !is_platform_key(*key)) return std::optional<PlatformKeyIdentity>();
  // Trimmed here because is_platform_key accepts white space around the key, while the
  // verification sends its argument unchanged.
  auto verified = verify_platform_token_at(trim_unicode(*key), base);
  if (!verified) return std::move(verified).take_failure();
  return std::optional<PlatformKeyIdentity>(PlatformKeyIdentity{
      non_empty(verified->name), non_empty(verified->plan), non_empty(verified->email)});
}

Result<PlatformKeyBilling> verify_platform_token(std::string_view key) {
  auto verified = verify_platform_token_at(key, resolve_platform_api_base());
  if (!verified) return std::move(verified).take_failure();
  const VerifyResponse& r = *verified;
  // Filled by position: the last five fields share one type, so a changed order in the struct
  // would swap numbers without a compile error.
  return PlatformKeyBilling{non_empty(r.plan), non_empty(r.email), r.balance,     r.today_requests,
                            r.today_tokens,    r.daily_quota,      r.daily_tokens};
}

}  // namespace helmwise
