#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/url.h"
#include "os/result.h"
#include "os/utf8.h"

namespace helmwise {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{15000};
  // Silence between reads: the request fails when no byte is sent or received
  // for this long once connected. 0 = no limit.
  std::chrono::milliseconds read_timeout{120000};
  // Silence while the request body is being sent. 0 = same as read_timeout.
  std::chrono::milliseconds write_timeout{0};
  // An answer of bounded size must be complete this long after the
  // connection is up, however steadily it trickles; nullopt = read_timeout,
  // 0 = no limit. Downloads (HttpRequest::download) are exempt.
  std::optional<std::chrono::milliseconds> exchange_timeout;
  // A download fails when fewer than low_speed_bytes are sent and received
  // in any low_speed_window once connected: slow but steady passes, a
  // trickle does not. 0 = no check.
  std::size_t low_speed_bytes = 1024;
  std::chrono::milliseconds low_speed_window{60000};
  std::string user_agent;            // empty = send no User-Agent
  std::optional<std::string> proxy;  // a curl proxy URL; nullopt = direct
  enum class Redirects { None, HttpsOnly };
  Redirects redirects = Redirects::None;
  // PEM certificates to trust instead of the system's store (a test's own
  // authority); none = the system's store. Given by code only.
  std::optional<std::string> ca_pem;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // an empty value sends the header with no value
  std::string body;
  // From the start, connecting included (curl's own limit).
  std::optional<std::chrono::milliseconds> total_timeout;
  std::size_t max_body_bytes = 1 << 20;  // send() only; streaming keeps nothing
  // A body of unbounded length (a package): held to the low-speed rule
  // instead of the whole-exchange limit.
  bool download = false;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names lower-cased, in the order received
  std::string body;
  std::string effective_url;

  // The first header with this (lower-case) name.
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct HttpError {
  enum class Kind {
    InvalidUrl,
    Dns,
    Connect,
    TimedOut,
    Tls,
    Proxy,
    BodyTooLarge,
    InvalidHeader,
    Io,
    Aborted,
    Other
  };
  Kind kind = Kind::Other;
  std::string message;  // the transport's own words, e.g. "Could not resolve host: x"

  // Text for failure messages; error classifiers look for curl's phrases in it.
  std::string describe() const;
};

const char* to_string(HttpError::Kind kind);

// A value or the transport's error.
template <class T>
using HttpResult = Expected<T, HttpError>;

// A reply body kept as it arrives. It keeps at most limit + 1 bytes: take()
// answers false for the piece that carries the body past the limit, which
// stops the reading right there.
class CappedBody {
 public:
  explicit CappedBody(std::size_t limit) : limit_(limit) {}

  bool take(std::string_view piece);
  bool over_limit() const { return bytes_.size() > limit_; }
  std::string& bytes() { return bytes_; }

 private:
  std::size_t limit_;
  std::string bytes_;
};

// A reply read by HttpClient::send_bounded.
struct BoundedReply {
  HttpResponse head;   // final status and headers; its body stays empty
  CappedBody body{0};  // nothing when the body was not read
  // The transfer broke off after the head. Stopping at the head or at the
  // limit is no failure.
  std::optional<HttpError> read_error;
};

// Asked once, when the head arrives: how many body bytes this reply may
// bring; none = its body is not read, the transfer stops at the head.
using BodyLimitForHead = std::function<std::optional<std::size_t>(const HttpResponse& head)>;

// The one HTTP transport of the program. Every request gets its own handle,
// so one client may be used from many threads at once. Any status code is a
// completed transfer; judging it is up to the caller.
class HttpClient {
 public:
  using HeadCallback = std::function<bool(const HttpResponse& head)>;
  using ChunkCallback = std::function<bool(std::string_view chunk)>;

  explicit HttpClient(HttpClientOptions options);

  const HttpClientOptions& options() const { return options_; }

  // The whole body, refused with Kind::BodyTooLarge past max_body_bytes.
  HttpResult<HttpResponse> send(const HttpRequest& request) const;

  // The body goes to on_chunk as it arrives (server-sent events). on_head sees
  // the final status and headers before the first chunk. A callback returning
  // false stops the transfer with Kind::Aborted. The result has an empty body.
  HttpResult<HttpResponse> send_streaming(const HttpRequest& request, const HeadCallback& on_head,
                                          const ChunkCallback& on_chunk) const;

  // The body read into a CappedBody whose limit `limit_for` picks from the
  // head, so that the caller still has the status of a reply that is too
  // large. Fails, with the transport's error, only when no head arrived.
  HttpResult<BoundedReply> send_bounded(const HttpRequest& request,
                                        const BodyLimitForHead& limit_for) const;

 private:
  HttpClientOptions options_;
};

// False when the text holds a control character (U+0000-U+001F, U+007F).
// Such a value cannot become a header: a line break would add headers of
// its own and a NUL would cut it short. The transport refuses the request
// then; callers check first to give their own text. Inline: the token helper
// checks stored keys with it and links no network library.
inline bool fits_in_header(std::string_view value) { return !os::has_control_character(value); }

// The first usable proxy among the named environment variables, as a curl
// proxy URL ("http://host:port", "socks5://user:pw@host:1080"). Blank values
// and values with other schemes or unparsable text are skipped; none usable
// means direct. NO_PROXY is never consulted.
std::optional<std::string> proxy_from_environment(std::initializer_list<const char*> variables);

// proxy_from_environment over ALL_PROXY, HTTPS_PROXY and HTTP_PROXY (each
// also in lower case), in that order.
std::optional<std::string> proxy_from_all_proxy_variables();

// The same, except that a plain-http target (a loopback service) never goes
// through a proxy that is not itself on loopback: a secret sent in the clear
// must not leave the machine.
std::optional<std::string> proxy_keeping_secrets_local(const Url& target);

// Parses one proxy address the way proxy_from_environment does.
std::optional<std::string> normalize_proxy_address(std::string_view value);

// The default client: 15 s to connect, 120 s of silence and 120 s for a
// whole bounded answer, product user agent, the HTTPS_PROXY/HTTP_PROXY proxy,
// redirects followed to https only.
HttpClient build_http_client();

// Seam for tests, which cannot wait minutes: while set, every request uses
// these in place of its client's whole-exchange limit (bounded answers) and
// low-speed window (downloads). The program never sets it.
struct HttpLimitsOverride {
  std::chrono::milliseconds exchange_timeout;
  std::chrono::milliseconds low_speed_window;
};
void set_http_limits_override(std::optional<HttpLimitsOverride> limits);

}  // namespace helmwise
