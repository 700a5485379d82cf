#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/http.h"
#include "common/strict_json.h"
#include "common/url.h"
#include "os/result.h"

namespace helmwise {

// Where the platform lives when HELMWISE_PLATFORM_API_BASE names nothing.
inline constexpr std::string_view DEFAULT_PLATFORM_API_BASE = "https://api.kestrove.com";

// Success and error bodies of platform replies are read up to this size.
inline constexpr std::size_t kPlatformBodyLimit = 262144;

// Texts the platform operations share.
inline constexpr std::string_view kPlatformLoginRequired = "请先登录Helmwise账号";
inline constexpr std::string_view kPlatformInvalidJson = "平台服务未返回有效 JSON";
// A password or token is sent only over https, or plain http to this machine.
inline constexpr std::string_view kPlatformInsecureBase =
    "平台服务地址必须使用 HTTPS（本机回环除外），已拒绝发送账号凭据";

// The API base: the trimmed override without trailing "/", else the
// default. Read from the environment at every call.
std::string resolve_platform_api_base();
// The platform's model gateway: the API base, with "/v1" unless it ends so.
std::string resolve_platform_gateway_base();

// A failed platform request: the text shown to the user and whether the
// platform answered 401 (an expired session for the callers that hold one).
struct PlatformRequestError {
  std::string message;
  bool unauthorized = false;

  bool operator==(const PlatformRequestError&) const = default;
};

template <class T>
using PlatformResult = Expected<T, PlatformRequestError>;

// A reply as far as its body was read.
struct PlatformReply {
  long status = 0;
  std::string body;                     // at most the read limit
  bool body_exceeds_limit = false;      // more bytes followed; they were not read
  std::optional<HttpError> read_error;  // the body broke off
};

// What a sent request that did not succeed left: no HTTP reply at all, or a
// reply with a status of 400 or above.
using PlatformHttpFailure = std::variant<HttpError, PlatformReply>;

PlatformRequestError map_platform_http_error(const PlatformHttpFailure& failure);

// The body of a successful reply read with kPlatformBodyLimit.
PlatformResult<std::string> read_platform_response_body(const PlatformReply& reply);

// A new agent for one request to `target`: 5 s to connect, 12 s of read
// silence, 8 s of write silence, the first usable proxy of ALL_PROXY,
// all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, redirects to
// https only. A request that carries a secret over plain http (loopback
// only) bypasses a proxy that is not itself on loopback, so the secret never
// crosses the network in the clear.
HttpClient new_platform_http_client(const Url& target, bool carries_secret);

// Sends `request` and reads at most `success_limit` body bytes of a reply
// below 400, `error_limit` of one at 400 or above; the transfer stops once a
// body is longer. A failure after the reply's head is a read error of the
// reply, not a transport failure.
HttpResult<PlatformReply> exchange_platform_request(const HttpClient& client,
                                                    const HttpRequest& request,
                                                    std::size_t success_limit,
                                                    std::size_t error_limit);

// One request of a platform operation.
struct PlatformCall {
  std::string method = "GET";  // "GET" or "POST"
  std::string path;            // begins with "/api/v1/"
  // POST only: written compactly; nlohmann::json keeps keys in byte order.
  std::optional<nlohmann::json> body;
  // The logged-in user's session token, sent as it is stored.
  std::optional<std::string> session_token;
  // The body holds a password or another secret.
  bool body_is_secret = false;
  // The API base the caller already resolved; by default resolved here.
  std::optional<std::string> api_base;
};

// Sends the call to the API base and returns its reply parsed as exactly one
// JSON document. The caller decodes its record from it and fails with
// kPlatformInvalidJson when that does not fit.
PlatformResult<json::Value> send_platform_request(const PlatformCall& call);

}  // namespace helmwise
