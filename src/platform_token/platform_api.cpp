/*
 * Sends the platform's JSON requests and turns what comes back into either a parsed document or an
 * error text for the user. send_platform_request is the full path: resolve the base, refuse to
 * expose a secret, build the request, exchange it, then sort the outcome by transport, status,
 * body and JSON, in that order. The client factory and the bounded exchange also stand on their
 * own for callers that judge replies differently. No state is kept between calls; the base is read
 * from the environment when it is needed.
 */
#include "platform_token/platform_api.h"

#include <chrono>

#include "common/record_fields.h"
#include "common/url.h"
#include "common/utf8.h"
#include "helmwise/build_config.h"
#include "os/fs.h"
#include "platform_token/failure_texts.h"

namespace helmwise {
namespace {

using std::chrono::milliseconds;

// Leaves `unauthorized` false, so that a caller holding a session does not take the failure for an
// expired login.
PlatformRequestError plain_error(std::string message) {
  return PlatformRequestError{std::move(message), false};
}

// Only a string `error` makes an explanation; anything else falls back to
// the status.
struct ErrorWire {
  std::string error;
};
constexpr auto kErrorFields =
    json::record("ErrorWire", json::field("error", &ErrorWire::error, json::Need::Required));

std::optional<std::string> error_text_of(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::nullopt;
  auto wire = json::read_record(*value, kErrorFields);
  if (!wire) return std::nullopt;
  return std::move(wire->error);
}

}  // namespace

std::string resolve_platform_api_base() {
  auto raw = os::get_env("HELMWISE_PLATFORM_API_BASE");
  if (!raw || !is_valid_utf8(*raw)) return std::string(DEFAULT_PLATFORM_API_BASE);
  // White space goes first, so that slashes in front of it are found too: "/// " comes down to
  // nothing and selects the default, as an unset variable does.
  std::string_view base = strip_trailing_slashes(trim_unicode(*raw));
  if (base.empty()) return std::string(DEFAULT_PLATFORM_API_BASE);
  return std::string(base);
}

std::string resolve_platform_gateway_base() {
  std::string base = resolve_platform_api_base();
  // Trailing slashes are already gone from an override, so one ending in "/v1/" matches here and
  // does not become "/v1/v1".
  if (base.ends_with("/v1")) return base;
  return base + "/v1";
}

// The reply's own `error` text wins over the fixed ones, but the 401 flag follows the status
// either way: a 401 with the text "expired" gives that text and true. A 409 whose `error` is empty
// falls through to the text for a taken email.
PlatformRequestError map_platform_http_error(const PlatformHttpFailure& failure) {
  if (const auto* transport = std::get_if<HttpError>(&failure)) {
    return plain_error(kPlatformUnreachable + transport->describe());
  }
  const auto& reply = std::get<PlatformReply>(failure);
  const bool unauthorized = reply.status == 401;
  // A body that broke off counts as no body; a long one as its first part.
  std::string_view body = reply.read_error ? std::string_view() : std::string_view(reply.body);
  // A reply read with kPlatformBodyLimit is already this short; the cut matters for one read with
  // a larger limit.
  if (body.size() > kPlatformBodyLimit) body = body.substr(0, kPlatformBodyLimit);
  if (auto text = error_text_of(body); text && !text->empty()) {
    return PlatformRequestError{std::move(*text), unauthorized};
  }
  if (reply.status == 401) return PlatformRequestError{kPlatformWrongLogin, true};
  if (reply.status == 409) return plain_error(kPlatformEmailTaken);
  return plain_error(kPlatformHttpStatus + std::to_string(reply.status));
}

// A broken-off body is named as a read failure before its size is looked at. A body of exactly
// 262144 bytes still passes.
PlatformResult<std::string> read_platform_response_body(const PlatformReply& reply) {
  if (reply.read_error) return plain_error(kPlatformReadFailed + reply.read_error->describe());
  if (reply.body_exceeds_limit || reply.body.size() > kPlatformBodyLimit) {
    return plain_error(kPlatformReplyTooLarge);
  }
  return reply.body;
}

HttpClient new_platform_http_client(const Url& target, bool carries_secret) {
  HttpClientOptions options;
  options.connect_timeout = milliseconds(5000);
  options.read_timeout = milliseconds(12000);
  options.write_timeout = milliseconds(8000);
  options.user_agent = std::string(build::kProductName) + "/" + build::kVersion;
  options.proxy =
      carries_secret ? proxy_keeping_secrets_local(target) : proxy_from_all_proxy_variables();
  options.redirects = HttpClientOptions::Redirects::HttpsOnly;
  return HttpClient(std::move(options));
}

HttpResult<PlatformReply> exchange_platform_request(const HttpClient& client,
                                                    const HttpRequest& request,
                                                    std::size_t success_limit,
                                                    std::size_t error_limit) {
  // Picks the limit once the status is known: 399 reads up to success_limit, 400 up to
  // error_limit. With an error_limit of 0, a 404 that has a body comes back with an empty one and
  // body_exceeds_limit set.
  auto limit_for = [&](const HttpResponse& head) -> std::optional<std::size_t> {
    return head.status >= 400 ? error_limit : success_limit;
  };
  auto sent = client.send_bounded(request, limit_for);
  if (!sent) return std::move(sent).error();
  PlatformReply reply;
  reply.status = sent->head.status;
  reply.body_exceeds_limit = sent->body.over_limit();
  reply.body = std::move(sent->body.bytes());
  // The byte that showed the excess is not part of the body.
  if (reply.body_exceeds_limit) reply.body.resize(*limit_for(sent->head));
  reply.read_error = std::move(sent->read_error);
  return reply;
}

PlatformResult<json::Value> send_platform_request(const PlatformCall& call) {
  const std::string url = std::string(strip_trailing_slashes(
                              call.api_base ? *call.api_base : resolve_platform_api_base())) +
                          call.path;

  // This one flag decides both the refusal of plain http to another host and the choice of proxy.
  // A call without a token or a flagged body may use plain http to any host.
  const bool carries_secret = call.session_token.has_value() || call.body_is_secret;
  auto target = parse_url(url);
  // Anything but http(s) is refused by the transport itself, before sending.
  if (carries_secret && target && target->scheme == "http" && !target->host_is_loopback()) {
    return plain_error(std::string(kPlatformInsecureBase));
  }

  HttpRequest request;
  request.method = call.method;
  request.url = url;
  request.headers.emplace_back("Accept", "application/json");
  if (call.session_token) {
    // The token is refused rather than altered, since a line break inside a header value would end
    // that header and start another.
    if (!fits_in_header(*call.session_token)) {
      return plain_error(kSessionTokenUnfit);
    }
    request.headers.emplace_back("Authorization", "Bearer " + *call.session_token);
  }
  if (call.body) {
    request.headers.emplace_back("Content-Type", "application/json");
    // The replace handler writes U+FFFD for bytes that are not UTF-8; the default one would throw
    // out of this function.
    request.body = call.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  const HttpClient client = new_platform_http_client(target ? *target : Url{}, carries_secret);
  // Error bodies get the full limit as well, because map_platform_http_error looks for the `error`
  // text in them.
  auto sent = exchange_platform_request(client, request, kPlatformBodyLimit, kPlatformBodyLimit);
  if (!sent) return map_platform_http_error(std::move(sent).error());
  PlatformReply& reply = *sent;
  // A 4xx or 5xx reply is a success to the exchange, so the status has to be tested before the
  // body is taken for a result. A 204 with no body passes this test and then fails as invalid
  // JSON.
  if (reply.status >= 400) return map_platform_http_error(std::move(reply));

  auto body = read_platform_response_body(reply);
  if (!body) return std::move(body).error();
  auto value = json::parse(*body);
  if (!value) return plain_error(std::string(kPlatformInvalidJson));
  return std::move(*value);
}

}  // namespace helmwise
