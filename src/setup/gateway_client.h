#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http.h"
#include "os/result.h"

namespace helmwise {

// The limits of gateway requests. The defaults are the product's; tests
// pass short ones instead of waiting for them. A request's overall limit
// covers sending it, waiting for the reply and reading the body.
struct RouterTimeouts {
  std::chrono::milliseconds connect{4000};
  std::chrono::milliseconds read{90000};               // silence between reads
  std::chrono::milliseconds write{8000};               // silence while the request goes out
  std::chrono::milliseconds models_request{12000};     // all of GET /models
  std::chrono::milliseconds responses_request{90000};  // all of POST /responses
};

// A key that would not fit in the Authorization header (fits_in_header).
inline constexpr const char* kKeyHasControlCharacter = "Access Key 含有无效字符";

// A client for one gateway, built for one check and dropped after it; never
// shared between threads. It follows no redirects and sends no user agent.
struct RouterClient {
  std::string base_url;                   // never ends in "/"
  std::optional<std::string> access_key;  // sent as a bearer key when present, even empty
  HttpClient agent;
  RouterTimeouts timeouts;
};

// Never fails. Removes every trailing "/" from the base URL and keeps the key
// as given. The proxy is the first usable of ALL_PROXY, all_proxy,
// HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy; NO_PROXY is not read.
RouterClient new_router_client(std::string_view base_url, std::optional<std::string> access_key,
                               const RouterTimeouts& timeouts = {});

// base_url, "/", path; nothing is encoded or checked.
std::string router_url(const RouterClient& client, std::string_view path);

// ---- reply bodies -----------------------------------------------------------

inline constexpr std::size_t kRouterBodyLimit = 1048576;         // a gateway reply
inline constexpr std::size_t kGatewayErrorBodyLimit = 10485760;  // the body of a failed reply

// The verdict on a body read into `body`: its bytes when at most the limit
// arrived; "{label} 响应超过安全大小限制" when more did; "读取 {label} 响应失败: {}"
// when the reader failed. The label names the request: "/models", "/responses".
Result<std::string> read_body_capped(CappedBody&& body,
                                     const std::optional<std::string>& read_error,
                                     std::string_view label);

// One JSON document from a gateway reply, or none when it is not one. Its
// objects are sorted maps: a reply of a hundred thousand keys still parses
// in a moment, and of a repeated key the last one counts.
std::optional<nlohmann::json> parse_gateway_json(std::string_view text);

// ---- requests ---------------------------------------------------------------

// A request that brought no usable reply.
struct GatewayFailure {
  enum class Kind { Transport, Status };
  Kind kind = Kind::Transport;
  std::string description;          // Transport: the HTTP client's words
  long status = 0;                  // Status: 400 or more
  std::optional<std::string> body;  // Status: the reply body; none when too large or unreadable
  bool key_sent = true;             // the request carried a key that was not empty
};

// The one sentence the user gets for a failed gateway request; never fails.
// `label` is "GET /models" or "POST /responses".
std::string describe_gateway_error(std::string_view label, std::string_view base_url,
                                   const GatewayFailure& failure);

// True for a well-formed URL whose host is localhost, 127.0.0.1 or [::1] and
// whose port (written, else the scheme's default) is 11434.
bool is_local_ollama_url(std::string_view url);

// Where a reply body goes while it is read; false stops the reading.
using BodySink = std::function<bool(std::string_view piece)>;

// A reply with a status below 400 whose body went to the chosen sink.
struct GatewayReply {
  HttpResponse head;                      // status and headers
  std::optional<std::string> read_error;  // the reader's failure after the head arrived
};

// Sends one request through the client, with the bearer key when it has
// one; a key with a control character fails before anything is sent, with
// kKeyHasControlCharacter. No reply, or a status of 400 or more, fails with the text of
// describe_gateway_error for `label`. Otherwise `choose_sink` is asked once,
// before the first piece, where the body goes; a sink that stops the reading
// is no failure.
Result<GatewayReply> send_gateway_request(
    const RouterClient& client, HttpRequest request, std::string_view label,
    const std::function<BodySink(const HttpResponse& head)>& choose_sink);

}  // namespace helmwise
