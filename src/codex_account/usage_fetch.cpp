/*
 * Asks the account service for the quota usage and turns its reply into an AccountUsageV1.
 * fetch_codex_usage runs three stages: usage_request checks the credentials and builds the
 * request, read_usage_body sends it and sorts the outcome by status, and decode_usage reads the
 * JSON. The first error ends the run, and AuthExpired comes only from the status check. Decoding
 * is lenient: once the body parses, missing or mistyped members become defaults or empty values
 * instead of errors.
 */
#include <chrono>
#include <cmath>
#include <limits>

#include "codex_account/failure_texts.h"
#include "codex_account/usage.h"
#include "common/http.h"
#include "common/time_text.h"
#include "common/url.h"
#include "common/utf8.h"
#include "os/fs.h"

namespace helmwise {
namespace {

using std::chrono::milliseconds;

UsageFetchError failed(std::string message) {
  return UsageFetchError{UsageFetchError::Kind::Failed, std::move(message)};
}

// Takes a null object so that lookups can be chained: without a rate_limit, looking up its members
// gives null again instead of a crash. The pointer leads into the parsed document and is valid
// only while that document lives.
const json::Value* find_member(const json::Value* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// There is no conversion between types: the number 1 or the string "true" gives the fallback.
bool bool_or(const json::Value* value, bool fallback) {
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

// A JSON integer read as seconds; anything else is none.
std::optional<std::uint64_t> non_negative_integer(const json::Value* value) {
  // A negative integer or a number written as 60.0 is not held as unsigned and gives none, which
  // the callers turn into 0.
  if (value && value->is_number_unsigned()) return value->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

// The proxy setting is worked out from `target`, so a client made for one host must not be reused
// for another. read_usage_body therefore builds one for each request.
HttpClient account_service_client(const Url& target) {
  HttpClientOptions options;
  options.connect_timeout = milliseconds(5000);
  options.read_timeout = milliseconds(15000);
  options.write_timeout = milliseconds(8000);
  // The User-Agent travels among the request's own headers, in their order.
  options.user_agent.clear();
  options.proxy = proxy_keeping_secrets_local(target);
  options.redirects = HttpClientOptions::Redirects::HttpsOnly;
  return HttpClient(std::move(options));
}

// An invalid or blank value falls back to the built-in base without an error. The result is a new
// string because the trimmed view points into `raw`, which ends with this function.
std::string resolve_account_api_base() {
  auto raw = os::get_env("HELMWISE_ACCOUNT_API_BASE");
  if (!raw || !is_valid_utf8(*raw)) return std::string(DEFAULT_ACCOUNT_API_BASE);
  std::string_view base = trim_unicode(*raw);
  if (base.empty()) return std::string(DEFAULT_ACCOUNT_API_BASE);
  return std::string(base);
}

Result<std::string> current_time_text(const os::Clock& clock) {
  const auto since = clock.now().time_since_epoch();
  // floor rounds down, so 1.9 s gives 1, and half a second before 1970 gives -1, which the next
  // line raises to 0.
  std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(since).count();
  if (seconds < 0) seconds = 0;
  auto text = unix_seconds_to_rfc3339(seconds);
  if (!text) return failure(kNowTextFailed);
  return *text;
}

// Only used_percent decides whether there is a window: if it is missing or not a number, the
// result is none. The two durations fall back to 0 and the reset time to empty.
std::optional<UsageWindowV1> parse_usage_window(const json::Value* value) {
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* used = find_member(value, "used_percent");
  if (!used || !used->is_number()) return std::nullopt;
  UsageWindowV1 window;
  double percent = 0;
  if (used->is_number_unsigned()) {
    const auto v = used->get<std::uint64_t>();
    // Limited while still an integer, so a huge count never goes through the double: 150 gives
    // 100.
    percent = v > 100 ? 100 : static_cast<double>(v);
  } else if (used->is_number_integer()) {
    percent = 0;  // a negative integer
  } else {
    percent = std::round(used->get<double>());  // halves away from zero
  }
  // Rounding comes before the clamp, and the clamp before the cast, since casting a double outside
  // the range of uint8_t is undefined. 42.5 becomes 43, 250.7 becomes 251 and then 100, and -3.2
  // becomes 0.
  window.usedPercent = static_cast<std::uint8_t>(std::clamp(percent, 0.0, 100.0));
  window.limitWindowSeconds =
      non_negative_integer(find_member(value, "limit_window_seconds")).value_or(0);
  window.resetAfterSeconds =
      non_negative_integer(find_member(value, "reset_after_seconds")).value_or(0);
  const json::Value* reset = find_member(value, "reset_at");
  // is_number_integer holds for signed and unsigned values alike, so the two are told apart
  // inside. An unsigned value above the int64_t maximum leaves `seconds` empty, and with it
  // resetAt, instead of wrapping to a date before 1970.
  if (reset && reset->is_number_integer()) {
    std::optional<std::int64_t> seconds;
    if (!reset->is_number_unsigned()) {
      seconds = reset->get<std::int64_t>();
    } else if (reset->get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      seconds = static_cast<std::int64_t>(reset->get<std::uint64_t>());
    }
    if (seconds) window.resetAt = unix_seconds_to_rfc3339(*seconds);
  }
  return window;
}

namespace {

// The request for the usage endpoint, or why none may be sent.
Expected<HttpRequest, UsageFetchError> usage_request(std::string_view base,
                                                     std::string_view access_token,
                                                     const std::optional<std::string>& account_id) {
  // Trailing slashes are stripped first, or a base ending in "/" would give "//wham/usage".
  const std::string url = std::string(strip_trailing_slashes(base)) + "/wham/usage";
  auto target = parse_url(url);
  // Checked before the token is put into a request, because plain http would carry it unencrypted
  // across the network. A loopback host keeps it on this machine.
  if (target && target->scheme == "http" && !target->host_is_loopback()) {
    return failed(kUsageInsecureBase);
  }
  // A blank account id counts as none: its header is left out and its characters are not checked.
  // Any other id is sent exactly as given, not trimmed.
  const bool send_account = account_id && !trim_unicode(*account_id).empty();
  if (!fits_in_header(access_token) || (send_account && !fits_in_header(*account_id))) {
    return failed(kUsageCredentialsUnfit);
  }

  HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", "codex_cli_rs/0.9.16"},
                     {"Authorization", "Bearer " + std::string(access_token)}};
  if (send_account) request.headers.emplace_back("chatgpt-account-id", *account_id);
  return request;
}

// The reply's body, up to kUsageBodyLimit; an error's body is not read.
Expected<std::string, UsageFetchError> read_usage_body(const HttpRequest& request) {
  auto target = parse_url(request.url);
  auto sent = account_service_client(target ? *target : Url{})
                  .send_bounded(request, [](const HttpResponse& head) {
                    return head.status < 400 ? std::optional(kUsageBodyLimit) : std::nullopt;
                  });
  if (!sent) return failed(kUsageUnreachable + sent.error().describe());
  const long status = sent->head.status;
  // The status is judged before the body, since an error's body was not read. 401 and 403 must
  // come before the general test for 400 and above, or the caller would see Failed and have no
  // sign that a token refresh could help.
  if (status == 401 || status == 403) {
    return UsageFetchError{UsageFetchError::Kind::AuthExpired, kUsageAuthExpired};
  }
  if (status >= 400) return failed(kUsageHttpStatus + std::to_string(status));
  // Tested before the read error, so a reply that is both too large and broken off is reported as
  // too large.
  if (sent->body.over_limit()) return failed(kUsageReplyTooLarge);
  if (sent->read_error) return failed(kUsageReadFailed + sent->read_error->describe());
  return std::move(sent->body.bytes());
}

// The usage a reply body reports, stamped with the time it was fetched.
Expected<AccountUsageV1, UsageFetchError> decode_usage(std::string_view body,
                                                       const os::Clock& clock) {
  auto reply = json::parse(body);
  if (!reply) return failed(kUsageReplyNotJson);
  // Null when the reply has no such member or is not an object. The reply {} therefore still
  // decodes, as allowed, limit not reached, and without windows or credits. This pointer and the
  // ones below lead into `reply`, which has to outlive them.
  const json::Value* rate_limit = find_member(&*reply, "rate_limit");

  AccountUsageV1 usage;
  usage.allowed = bool_or(find_member(rate_limit, "allowed"), true);
  usage.limitReached = bool_or(find_member(rate_limit, "limit_reached"), false);
  const json::Value* credits = find_member(&*reply, "credits");
  if (credits && credits->is_object()) {
    UsageCreditsV1 c;
    c.hasCredits = bool_or(find_member(credits, "has_credits"), false);
    c.unlimited = bool_or(find_member(credits, "unlimited"), false);
    const json::Value* balance = find_member(credits, "balance");
    // Only a string is taken; a balance sent as the number 12.5 leaves the field empty.
    if (balance && balance->is_string()) c.balance = balance->get<std::string>();
    usage.credits = std::move(c);
  }
  // The clock is read after the reply has arrived and parsed, so fetchedAt marks the end of the
  // exchange, not its start.
  auto now = current_time_text(clock);
  if (!now) return failed(kNowTextFailed);
  usage.fetchedAt = std::move(*now);
  usage.primaryWindow = parse_usage_window(find_member(rate_limit, "primary_window"));
  usage.secondaryWindow = parse_usage_window(find_member(rate_limit, "secondary_window"));
  return usage;
}

}  // namespace

Expected<AccountUsageV1, UsageFetchError> fetch_codex_usage(
    std::string_view base, std::string_view access_token,
    const std::optional<std::string>& account_id, const os::Clock& clock) {
  auto request = usage_request(base, access_token, account_id);
  if (!request) return std::move(request).error();
  auto body = read_usage_body(*request);
  // The error is passed on with its kind unchanged, which lets the caller tell an expired login
  // from other failures.
  if (!body) return std::move(body).error();
  return decode_usage(*body, clock);
}

}  // namespace helmwise
