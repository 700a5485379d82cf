#include "common/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/url.h"
#include "common/utf8.h"
#include "helmwise/build_config.h"

namespace helmwise {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest the loop sleeps in curl_multi_poll; it bounds how late the
// silence check can notice an expired limit.
constexpr milliseconds kPollSlice{25};

std::mutex limits_override_mutex;
std::optional<HttpLimitsOverride> limits_override;

// What bounds one request once connected: a bounded answer its whole
// exchange, a download its rate.
struct Limits {
  milliseconds exchange{0};  // 0 = none
  std::size_t low_speed_bytes = 0;
  milliseconds low_speed_window{0};  // 0 = none
};

Limits limits_for(const HttpClientOptions& options, const HttpRequest& request) {
  std::optional<HttpLimitsOverride> forced;
  {
    std::lock_guard lock(limits_override_mutex);
    forced = limits_override;
  }
  Limits limits;
  if (request.download) {
    limits.low_speed_bytes = options.low_speed_bytes;
    limits.low_speed_window = forced ? forced->low_speed_window : options.low_speed_window;
    if (limits.low_speed_bytes == 0) limits.low_speed_window = milliseconds(0);
  } else {
    limits.exchange =
        forced ? forced->exchange_timeout : options.exchange_timeout.value_or(options.read_timeout);
  }
  return limits;
}

// Whether at least `bytes` moved in the last `window`. The history is kept
// coarse (two samples per 1/32 of the window at most), so it stays small for
// fast transfers; coarseness only ever errs towards a pass, by at most 1/32
// of the window.
class RateWindow {
 public:
  RateWindow(std::size_t bytes, milliseconds window)
      : bytes_(bytes), window_(window), grain_(std::max(window / 32, milliseconds(1))) {}

  void start(Clock::time_point at, std::uint64_t moved) {
    started_ = at;
    samples_.assign(1, Sample{at, moved});
  }

  bool too_slow(Clock::time_point now, std::uint64_t moved) {
    if (moved != samples_.back().moved) {
      const std::size_t n = samples_.size();
      if (n >= 2 && now - samples_[n - 2].at < grain_) {
        samples_.back() = Sample{now, moved};
      } else {
        samples_.push_back(Sample{now, moved});
      }
    }
    const Clock::time_point edge = now - window_;
    while (samples_.size() >= 2 && samples_[1].at <= edge) samples_.pop_front();
    if (now - started_ < window_) return false;
    return moved - samples_.front().moved < bytes_;
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t moved;
  };
  std::uint64_t bytes_;
  milliseconds window_;
  milliseconds grain_;
  Clock::time_point started_;
  std::deque<Sample> samples_;
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return ascii_lower(h.first) == wanted; });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with curl's callbacks for one request. Callbacks run inside
// curl_multi_perform on the calling thread, so no locking is needed.
struct Transfer {
  const HttpRequest* request = nullptr;
  bool follows_redirects = false;
  const HttpClient::HeadCallback* on_head = nullptr;  // set when streaming
  const HttpClient::ChunkCallback* on_chunk = nullptr;

  HttpResponse response;
  long block_status = 0;  // status of the header block being received
  bool head_delivered = false;

  bool connected = false;
  Clock::time_point connected_at;
  Clock::time_point last_activity;
  std::uint64_t received = 0;  // header and body bytes

  void mark_connected(Clock::time_point now) {
    if (!connected) connected_at = now;
    connected = true;
    last_activity = now;
  }

  enum class Stop { None, TooLarge, Aborted };
  Stop stop = Stop::None;
  std::exception_ptr exception;

  bool streaming() const { return on_chunk != nullptr; }

  // The block just ended is the one the caller gets, unless curl is about to
  // follow it elsewhere or it is an interim 1xx.
  bool block_is_final() const {
    if (block_status < 200) return false;
    bool redirect = block_status == 301 || block_status == 302 || block_status == 303 ||
                    block_status == 307 || block_status == 308;
    return !(redirect && follows_redirects && response.header("location"));
  }

  bool deliver_head() {
    head_delivered = true;
    response.status = block_status;
    try {
      if (!(*on_head)(response)) {
        stop = Stop::Aborted;
        return false;
      }
    } catch (...) {
      exception = std::current_exception();
      stop = Stop::Aborted;
      return false;
    }
    return true;
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  t->received += n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    // A new response block (interim, redirect or final) replaces the last.
    t->response.headers.clear();
    t->block_status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      long v = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
      }
      t->block_status = v;
    }
    return n;
  }
  if (line.empty()) {
    if (t->streaming() && !t->head_delivered && t->block_is_final() && !t->deliver_head()) return 0;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    auto& value = t->response.headers.back().second;  // folded continuation line
    value += ' ';
    value += trim_ascii(line);
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = ascii_lower(trim_ascii(line.substr(0, colon)));
  t->response.headers.emplace_back(std::move(name),
                                   std::string(trim_ascii(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  t->received += n;
  if (t->streaming()) {
    if (!t->head_delivered && !t->deliver_head()) return 0;
    try {
      if (!(*t->on_chunk)(std::string_view(data, n))) {
        t->stop = Transfer::Stop::Aborted;
        return 0;
      }
    } catch (...) {
      t->exception = std::current_exception();
      t->stop = Transfer::Stop::Aborted;
      return 0;
    }
    return n;
  }
  if (t->response.body.size() + n > t->request->max_body_bytes) {
    t->stop = Transfer::Stop::TooLarge;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// Called once the connection (TLS and proxy tunnel included) is up and the
// request is about to go out: from here on silence counts.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->mark_connected(Clock::now());
  return CURL_PREREQFUNC_OK;
}

HttpError::Kind classify(CURLcode code, std::string_view message) {
  using K = HttpError::Kind;
  // A refused CONNECT ("CONNECT tunnel failed, response 407") comes with
  // different codes across curl versions; the words are stable.
  if (message.find("CONNECT tunnel failed") != std::string_view::npos) return K::Proxy;
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return K::InvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Also what curl says for a reply that is not HTTP at all.
      return message.find("HTTP/0.9") != std::string_view::npos ? K::Io : K::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
      return K::Dns;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return K::Proxy;
    case CURLE_COULDNT_CONNECT:
      return K::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return K::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return K::Tls;
    case CURLE_FILESIZE_EXCEEDED:
      return K::BodyTooLarge;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      return K::Io;
    case CURLE_ABORTED_BY_CALLBACK:
      return K::Aborted;
    default:
      return K::Other;
  }
}

HttpError error(HttpError::Kind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

// curl would guess a scheme for "example.com" and accept odd forms; only
// absolute http(s) URLs go out, in their canonical form.
HttpResult<std::string> checked_target(const std::string& text) {
  using K = HttpError::Kind;
  auto url = parse_url(text);
  if (!url) return error(K::InvalidUrl, "invalid URL \"" + text + "\": " + url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return error(K::InvalidUrl, "unsupported URL scheme \"" + url->scheme + "\"");
  }
  return url->serialize();
}

// Where to connect, through what, for how long, and where to follow.
void set_connection_options(CURL* h, const HttpClientOptions& options, const HttpRequest& request,
                            const std::string& target, char* error_buffer, const Transfer& t) {
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Explicit on both counts: libcurl must never pick a proxy from the
  // environment by itself; the caller chose one (or none).
  curl_easy_setopt(h, CURLOPT_PROXY, options.proxy ? options.proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  if (request.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  }
  if (!options.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.ca_pem) {
    curl_blob blob{const_cast<char*>(options.ca_pem->data()), options.ca_pem->size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (t.follows_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (!t.streaming()) {
    // Refuses early when Content-Length already says too much.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
}

// Sets the method and, when there is one, the body; true when a body is sent.
bool set_method_and_body(CURL* h, const HttpRequest& request) {
  const std::string& method = request.method.empty() ? std::string("GET") : request.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return false;
  }
  if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return false;
  }
  if (method == "POST" || !request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    return true;
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  return false;
}

std::unique_ptr<curl_slist, SlistDeleter> header_list_for(const HttpRequest& request,
                                                          bool sends_body) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    // On failure curl_slist_append leaves the list as it was.
    if (curl_slist* next = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    add(line);
  }
  // No "Expect: 100-continue" round trip, and no made-up form content type.
  if (!has_header(request.headers, "expect")) add("Expect:");
  if (sends_body && !has_header(request.headers, "content-type")) add("Content-Type:");
  return list;
}

void set_callbacks(CURL* h, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
}

// Drives the transfer until curl is done with it. Once connected, silence
// (nothing sent or received) counts, and so does the whole exchange of a
// bounded answer or the rate of a download; past a limit the transfer fails.
// The error that stopped the loop, if any.
std::optional<HttpError> run_transfer(CURLM* multi, CURL* h, const HttpClientOptions& options,
                                      const HttpRequest& request, bool sends_body, Transfer& t) {
  using K = HttpError::Kind;
  const auto start = Clock::now();
  t.last_activity = start;
  curl_off_t sent = 0;
  curl_off_t received = 0;
  const Limits limits = limits_for(options, request);
  RateWindow rate(limits.low_speed_bytes, limits.low_speed_window);
  bool rate_started = false;

  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return error(K::Other, curl_multi_strerror(mc));
    const auto now = Clock::now();
    curl_off_t up = 0;
    curl_off_t down = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
    if (up != sent || down != received) {
      sent = up;
      received = down;
      t.last_activity = now;
    }
    if (running == 0) return std::nullopt;

    if (!t.connected && options.connect_timeout.count() > 0 &&
        now - start > options.connect_timeout + milliseconds(1000)) {
      // curl owns the connect phase; should it never report the connection,
      // start counting silence anyway rather than wait forever.
      t.mark_connected(now);
    }
    const bool sending = sends_body && static_cast<std::size_t>(sent) < request.body.size() &&
                         received == 0 && t.response.headers.empty() && t.block_status == 0;
    milliseconds limit = options.read_timeout;
    if (sending && options.write_timeout.count() > 0) limit = options.write_timeout;

    milliseconds wait = kPollSlice;
    if (t.connected && limits.exchange.count() > 0) {
      const auto taken = std::chrono::duration_cast<milliseconds>(now - t.connected_at);
      if (taken >= limits.exchange) {
        return error(K::TimedOut, "Operation timed out: no complete answer within " +
                                      std::to_string(limits.exchange.count()) + " ms");
      }
      wait = std::clamp(limits.exchange - taken, milliseconds(1), wait);
    }
    if (t.connected && limits.low_speed_window.count() > 0) {
      const std::uint64_t moved = static_cast<std::uint64_t>(sent) + t.received;
      if (!rate_started) {
        rate.start(t.connected_at, 0);
        rate_started = true;
      }
      if (rate.too_slow(now, moved)) {
        return error(K::TimedOut, "Operation timed out: fewer than " +
                                      std::to_string(limits.low_speed_bytes) + " bytes moved in " +
                                      std::to_string(limits.low_speed_window.count()) + " ms");
      }
    }
    if (t.connected && limit.count() > 0) {
      auto quiet = std::chrono::duration_cast<milliseconds>(now - t.last_activity);
      if (quiet >= limit) {
        return error(K::TimedOut, std::string("Operation timed out: ") +
                                      (sending ? "nothing sent for " : "no data for ") +
                                      std::to_string(limit.count()) + " ms");
      }
      wait = std::clamp(limit - quiet, milliseconds(1), wait);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

// curl's result code for the finished transfer.
CURLcode transfer_code(CURLM* multi, CURL* h) {
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  }
  return code;
}

// A failed transfer in curl's words, with the system's reason added where
// curl leaves it out.
HttpError transport_error(CURL* h, CURLcode code, const char* error_buffer,
                          const HttpClientOptions& options) {
  using K = HttpError::Kind;
  std::string message = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  HttpError::Kind kind = classify(code, message);
  // With a proxy set, the proxy is the only host curl connects to.
  if (kind == K::Connect && options.proxy) kind = K::Proxy;
  long os_errno = 0;
  if (code == CURLE_COULDNT_CONNECT &&
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    // This curl says only "Couldn't connect to server"; the system's reason
    // ("Connection refused") is what people and classifiers look for.
    std::string reason =
        std::error_code(static_cast<int>(os_errno), std::generic_category()).message();
    if (message.find(reason) == std::string::npos) message += " (" + reason + ")";
  }
  return error(kind, std::move(message));
}

// What a transfer that curl finished comes to: the response, or the error
// its result code, the body limit or the caller's stop means.
HttpResult<HttpResponse> finish_transfer(CURLM* multi, CURL* h, const HttpClientOptions& options,
                                         const std::string& target, const char* error_buffer,
                                         Transfer& t) {
  using K = HttpError::Kind;
  const CURLcode code = transfer_code(multi, h);
  if (t.stop == Transfer::Stop::TooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return error(K::BodyTooLarge,
                 "response body exceeds " + std::to_string(t.request->max_body_bytes) + " bytes");
  }
  if (t.stop == Transfer::Stop::Aborted) return error(K::Aborted, "transfer stopped by the caller");
  if (code != CURLE_OK) return transport_error(h, code, error_buffer, options);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  t.block_status = status;
  if (t.streaming() && !t.head_delivered) {
    // A response without a body: the head still reaches the caller once.
    if (!t.deliver_head()) {
      if (t.exception) std::rethrow_exception(t.exception);
      return error(K::Aborted, "transfer stopped by the caller");
    }
  }
  HttpResponse response = std::move(t.response);
  response.status = status;
  response.effective_url = effective ? effective : target;
  return response;
}

HttpResult<HttpResponse> perform(const HttpClientOptions& options, const HttpRequest& request,
                                 const HttpClient::HeadCallback* on_head,
                                 const HttpClient::ChunkCallback* on_chunk) {
  using K = HttpError::Kind;
  global_init();
  auto target = checked_target(request.url);
  if (!target) return std::move(target).error();
  for (const auto& [name, value] : request.headers) {
    // Names only: the value may be a secret.
    if (!fits_in_header(name) || !fits_in_header(value)) {
      return error(K::InvalidHeader, "header \"" + name + "\" holds a control character");
    }
  }

  // Declared before the handles: curl may touch them until cleanup.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.request = &request;
  t.follows_redirects = options.redirects == HttpClientOptions::Redirects::HttpsOnly;
  t.on_head = on_head;
  t.on_chunk = on_chunk;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return error(K::Other, "cannot create a curl handle");
  CURL* h = easy.get();

  set_connection_options(h, options, request, *target, error_buffer, t);
  const bool sends_body = set_method_and_body(h, request);
  header_list = header_list_for(request, sends_body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  set_callbacks(h, t);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    return error(K::Other, "cannot start the transfer");
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};

  std::optional<HttpError> failed = run_transfer(multi.get(), h, options, request, sends_body, t);
  if (t.exception) std::rethrow_exception(t.exception);
  if (failed) return *failed;
  return finish_transfer(multi.get(), h, options, *target, error_buffer, t);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

const char* to_string(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::InvalidUrl:
      return "invalid URL";
    case HttpError::Kind::Dns:
      return "name resolution failed";
    case HttpError::Kind::Connect:
      return "connection failed";
    case HttpError::Kind::TimedOut:
      return "timed out";
    case HttpError::Kind::Tls:
      return "TLS failure";
    case HttpError::Kind::Proxy:
      return "proxy failure";
    case HttpError::Kind::BodyTooLarge:
      return "response body too large";
    case HttpError::Kind::InvalidHeader:
      return "invalid header";
    case HttpError::Kind::Io:
      return "transfer failed";
    case HttpError::Kind::Aborted:
      return "aborted";
    case HttpError::Kind::Other:
      return "HTTP failure";
  }
  return "HTTP failure";
}

std::string HttpError::describe() const { return message.empty() ? to_string(kind) : message; }

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { global_init(); }

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  return perform(options_, request, nullptr, nullptr);
}

HttpResult<HttpResponse> HttpClient::send_streaming(const HttpRequest& request,
                                                    const HeadCallback& on_head,
                                                    const ChunkCallback& on_chunk) const {
  static const HeadCallback accept_head = [](const HttpResponse&) { return true; };
  static const ChunkCallback drop_chunk = [](std::string_view) { return true; };
  return perform(options_, request, on_head ? &on_head : &accept_head,
                 on_chunk ? &on_chunk : &drop_chunk);
}

bool CappedBody::take(std::string_view piece) {
  if (over_limit()) return false;
  bytes_.append(piece.substr(0, limit_ + 1 - bytes_.size()));
  return !over_limit();
}

HttpResult<BoundedReply> HttpClient::send_bounded(const HttpRequest& request,
                                                  const BodyLimitForHead& limit_for) const {
  std::optional<BoundedReply> reply;
  bool stopped = false;  // by this reader: at the head or at the limit
  auto on_head = [&](const HttpResponse& head) {
    reply.emplace();
    reply->head = head;
    const std::optional<std::size_t> limit = limit_for(head);
    if (!limit) {
      stopped = true;
      return false;
    }
    reply->body = CappedBody(*limit);
    return true;
  };
  auto on_chunk = [&](std::string_view piece) {
    if (reply->body.take(piece)) return true;
    stopped = true;
    return false;
  };
  auto sent = send_streaming(request, on_head, on_chunk);
  if (!reply) {
    if (!sent) return std::move(sent).error();
    return error(HttpError::Kind::Other, "no reply");
  }
  if (!sent && !stopped) reply->read_error = std::move(sent).error();
  return std::move(*reply);
}

std::optional<std::string> normalize_proxy_address(std::string_view value) {
  value = trim_ascii(value);
  std::string scheme = "http";
  std::string_view rest = value;
  if (std::size_t sep = value.find("://"); sep != std::string_view::npos) {
    scheme = ascii_lower(value.substr(0, sep));
    rest = value.substr(sep + 3);
  }
  rest = strip_trailing_slashes(rest);
  if (scheme == "socks") scheme = "socks5";
  const bool socks = scheme == "socks4" || scheme == "socks4a" || scheme == "socks5";
  if (scheme != "http" && !socks) return std::nullopt;
  if (rest.empty()) return std::nullopt;

  auto url = parse_url(scheme + "://" + std::string(rest));
  if (!url || url->host.empty()) return std::nullopt;
  // Only scheme, credentials, host and port make sense for a proxy.
  if ((!url->path.empty() && url->path != "/") || url->query || url->fragment) return std::nullopt;
  const std::uint16_t port = url->port.value_or(socks ? 1080 : 80);
  if (port == 0) return std::nullopt;

  std::string out = scheme + "://";
  if (!url->username.empty() || !url->password.empty()) {
    out += url->username;
    if (!url->password.empty()) out += ":" + url->password;
    out += "@";
  }
  out += url->host + ":" + std::to_string(port);
  return out;
}

std::optional<std::string> proxy_from_environment(std::initializer_list<const char*> variables) {
  for (const char* name : variables) {
    const char* value = std::getenv(name);
    if (!value) continue;
    if (auto proxy = normalize_proxy_address(value)) return proxy;
  }
  return std::nullopt;
}

std::optional<std::string> proxy_from_all_proxy_variables() {
  return proxy_from_environment(
      {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
}

std::optional<std::string> proxy_keeping_secrets_local(const Url& target) {
  auto proxy = proxy_from_all_proxy_variables();
  if (proxy && target.scheme == "http") {
    auto address = parse_url(*proxy);
    if (!address || !address->host_is_loopback()) proxy.reset();
  }
  return proxy;
}

void set_http_limits_override(std::optional<HttpLimitsOverride> limits) {
  std::lock_guard lock(limits_override_mutex);
  limits_override = limits;
}

HttpClient build_http_client() {
  HttpClientOptions options;
  options.connect_timeout = milliseconds(15000);
  options.read_timeout = milliseconds(120000);
  options.exchange_timeout = options.read_timeout;
  options.write_timeout = milliseconds(0);
  options.low_speed_bytes = 1024;
  options.low_speed_window = milliseconds(60000);
  options.user_agent = std::string(build::kProductName) + "/" + build::kVersion;
  options.proxy =
      proxy_from_environment({"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
  options.redirects = HttpClientOptions::Redirects::HttpsOnly;
  return HttpClient(std::move(options));
}

}  // namespace helmwise
