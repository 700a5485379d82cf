#include "common/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "helmwise/build_config.h"
#include "support/loopback_server.h"
#include "support/recording_proxy.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using namespace std::chrono_literals;
using Kind = HttpError::Kind;
using test::LoopbackServer;
using test::RecordedRequest;
using test::RecordingProxy;
using test::Reply;
using Clock = std::chrono::steady_clock;

HttpClientOptions quick(std::chrono::milliseconds read = 5s) {
  HttpClientOptions o;
  o.connect_timeout = 2s;
  o.read_timeout = read;
  return o;
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

const HttpResponse* response_of(const HttpResult<HttpResponse>& r) {
  if (!r.ok()) {
    ADD_FAILURE() << "unexpected error (" << to_string(r.error().kind)
                  << "): " << r.error().describe();
    return nullptr;
  }
  return &r.value();
}

const HttpError* error_of(const HttpResult<HttpResponse>& r) {
  if (!r.ok()) return &r.error();
  ADD_FAILURE() << "expected an error, got status " << r->status;
  return nullptr;
}

// A port nobody listens on: bound once, then released.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- requests and responses ------------------------------------------------

TEST(HttpClient, RoundTripCarriesMethodHeadersAndBody) {
  struct Case {
    const char* method;
    std::string body;
    std::optional<std::string> content_type;
    std::string user_agent;
  } cases[] = {
      {"GET", "", std::nullopt, "probe/1"},
      {"POST", R"({"a":1})", "application/json", "probe/1"},
      {"PUT", "raw bytes", std::nullopt, ""},
      {"DELETE", "", std::nullopt, "probe/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    LoopbackServer server;
    server.on(c.method, "/echo", [](const RecordedRequest& r) {
      return test::with_body(
          201, {{"Content-Type", "application/json"}, {"X-Reply", "a"}, {"X-Reply", "b"}},
          "{\"got\":\"" + r.body + "\"}");
    });
    HttpClientOptions options = quick();
    options.user_agent = c.user_agent;
    HttpRequest request;
    request.method = c.method;
    request.url = server.url() + "/echo?x=1";
    request.headers = {{"X-Test", "yes"}, {"X-Empty", ""}};
    if (c.content_type) request.headers.emplace_back("Content-Type", *c.content_type);
    request.body = c.body;

    auto result = HttpClient(options).send(request);
    const HttpResponse* response = response_of(result);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "{\"got\":\"" + c.body + "\"}");
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_EQ(response->effective_url, server.url() + "/echo?x=1");
    std::vector<std::string> replies;
    for (const auto& [name, value] : response->headers) {
      for (char ch : name) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << name;
      if (name == "x-reply") replies.push_back(value);
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"a", "b"}));

    ASSERT_EQ(server.request_count(), 1u);
    const RecordedRequest seen = server.requests().front();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/echo?x=1");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("x-test"), "yes");
    EXPECT_EQ(seen.header("X-Empty"), "");
    EXPECT_EQ(seen.header("Content-Type"), c.content_type);
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
    EXPECT_EQ(seen.header("Accept-Encoding"), std::nullopt);
    if (c.user_agent.empty()) {
      EXPECT_EQ(seen.header("User-Agent"), std::nullopt);
    } else {
      EXPECT_EQ(seen.header("User-Agent"), c.user_agent);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST(HttpClient, ErrorStatusesAreCompletedTransfers) {
  LoopbackServer server;  // nothing routed: 404
  const HttpResponse* response = nullptr;
  auto result = HttpClient(quick()).send(get(server.url() + "/missing"));
  response = response_of(result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "not found");
}

TEST(HttpClient, BodyCapCountsRealBytes) {
  constexpr std::size_t kCap = 1000;
  enum class Framing { ContentLength, Chunked, UntilClose };
  for (Framing framing : {Framing::ContentLength, Framing::Chunked, Framing::UntilClose}) {
    for (std::size_t size : {kCap, kCap + 1}) {
      SCOPED_TRACE("framing " + std::to_string(static_cast<int>(framing)) + ", size " +
                   std::to_string(size));
      const std::string body(size, 'x');
      LoopbackServer server([&](const RecordedRequest&) {
        Reply r;
        switch (framing) {
          case Framing::ContentLength:
            return test::text(200, body);
          case Framing::Chunked:
            r.head(200, {{"Transfer-Encoding", "chunked"}, {"Connection", "close"}});
            r.chunk(body.substr(0, size / 2)).chunk(body.substr(size / 2)).end_chunks();
            return r;
          case Framing::UntilClose:
            r.head(200, {{"Connection", "close"}}).raw(body.substr(0, 10)).raw(body.substr(10));
            return r;
        }
        return r;
      });
      HttpRequest request = get(server.url() + "/big");
      request.max_body_bytes = kCap;
      auto result = HttpClient(quick()).send(request);
      if (size == kCap) {
        const HttpResponse* response = response_of(result);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->body.size(), kCap);
      } else {
        const HttpError* error = error_of(result);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind, Kind::BodyTooLarge) << error->describe();
      }
    }
  }
}

TEST(HttpClient, InvalidUrlsFailBeforeAnyConnection) {
  for (const char* url :
       {"", "not a url", "example.com/path", "ftp://127.0.0.1/", "ws://127.0.0.1/", "http://"}) {
    auto result = HttpClient(quick()).send(get(url));
    const HttpError* error = error_of(result);
    ASSERT_NE(error, nullptr) << url;
    EXPECT_EQ(error->kind, Kind::InvalidUrl) << url << ": " << error->describe();
  }
}

TEST(HttpClient, HeadersWithAControlCharacterAreNeverSent) {
  LoopbackServer server;  // nothing routed: 404
  const std::string values[] = {"Bearer a\r\nX-Injected: yes",
                                "a\rb",
                                "a\nb",
                                std::string("a\0b", 3),
                                "a\x7f",
                                "a\tb",
                                "\x01"};
  for (const std::string& value : values) {
    for (bool in_name : {false, true}) {
      HttpRequest request = get(server.url() + "/");
      if (in_name) {
        request.headers = {{"X-A" + value, "v"}};
      } else {
        request.headers = {{"Accept", "*/*"}, {"Authorization", value}};
      }
      for (bool streaming : {false, true}) {
        auto result = streaming ? HttpClient(quick()).send_streaming(request, nullptr, nullptr)
                                : HttpClient(quick()).send(request);
        const HttpError* error = error_of(result);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind, Kind::InvalidHeader);
        if (!in_name) {
          EXPECT_EQ(error->describe(), "header \"Authorization\" holds a control character");
        }
      }
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
  // Bytes of UTF-8 text are no control characters.
  HttpRequest fine = get(server.url() + "/");
  fine.headers = {{"X-Name", "\xE4\xB8\xAD \xC2\x85"}};
  ASSERT_NE(response_of(HttpClient(quick()).send(fine)), nullptr);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, ConnectionRefusedKeepsCurlsWords) {
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    const char* name;
    std::optional<std::string> proxy;
    Kind kind;
  } cases[] = {
      {"direct", std::nullopt, Kind::Connect},
      {"proxy down", "http://" + closed, Kind::Proxy},
  };
  LoopbackServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options = quick();
    options.proxy = c.proxy;
    auto result =
        HttpClient(options).send(get(c.proxy ? server.url() + "/" : "http://" + closed + "/"));
    const HttpError* error = error_of(result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, c.kind) << error->describe();
    EXPECT_NE(error->describe().find("Failed to connect to 127.0.0.1 port"), std::string::npos)
        << error->describe();
    EXPECT_NE(error->describe().find("Connection refused"), std::string::npos) << error->describe();
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, CutMidBodyIsAnError) {
  const Reply cut_with_length =
      Reply().head(200, {{"Content-Length", "100"}}).raw(std::string(10, 'a')).cut();
  const Reply cut_chunked = Reply()
                                .head(200, {{"Transfer-Encoding", "chunked"}})
                                .chunk(std::string(10, 'a'))
                                .delay(50ms)
                                .cut();
  for (const Reply* reply : {&cut_with_length, &cut_chunked}) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(std::string(reply == &cut_with_length ? "content-length" : "chunked") +
                   (streaming ? ", streaming" : ""));
      LoopbackServer server([reply](const RecordedRequest&) { return *reply; });
      HttpClient client(quick());
      std::string seen;
      auto result = streaming ? client.send_streaming(get(server.url() + "/"), nullptr,
                                                      [&](std::string_view chunk) {
                                                        seen += chunk;
                                                        return true;
                                                      })
                              : client.send(get(server.url() + "/"));
      const HttpError* error = error_of(result);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->kind, Kind::Io) << error->describe();
      if (streaming) {
        EXPECT_EQ(seen, std::string(10, 'a'));
      }
    }
  }
}

TEST(HttpClient, RedirectsFollowOnlyWhenAskedAndNeverToPlainHttp) {
  LoopbackServer server;
  server.on("GET", "/from", [&](const RecordedRequest&) {
    return test::with_body(302, {{"Location", server.url() + "/to"}}, "");
  });
  server.on("GET", "/to", test::text(200, "landed"));

  auto plain = HttpClient(quick()).send(get(server.url() + "/from"));
  const HttpResponse* response = response_of(plain);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("location"), server.url() + "/to");

  HttpClientOptions options = quick();
  options.redirects = HttpClientOptions::Redirects::HttpsOnly;
  auto https_only = HttpClient(options).send(get(server.url() + "/from"));
  ASSERT_NE(error_of(https_only), nullptr);

  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/to");
}

// ---- silence time-outs -----------------------------------------------------

// A bounded answer has to be complete within its limit once connected, however
// steadily it trickles; by default the limit is the read time-out.
TEST(HttpClient, ABoundedAnswerEndsWithinItsWholeExchangeLimit) {
  const std::string body(40, 't');  // 4 s at one byte per 100 ms
  LoopbackServer server([&](const RecordedRequest&) {
    return Reply()
        .head(200, {{"Content-Length", std::to_string(body.size())}})
        .trickle(body, 100ms);
  });
  HttpClientOptions read_limit = quick(500ms);
  HttpClientOptions own_limit = quick(5s);
  own_limit.exchange_timeout = 500ms;
  struct Case {
    const char* name;
    const HttpClientOptions* options;
    bool streaming;
  } cases[] = {
      {"the read time-out", &read_limit, false},
      {"the read time-out, streamed", &read_limit, true},
      {"a limit of its own", &own_limit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpClient client(*c.options);
    const auto start = Clock::now();
    auto result = c.streaming ? client.send_streaming(get(server.url() + "/slow"), nullptr, nullptr)
                              : client.send(get(server.url() + "/slow"));
    const auto elapsed = Clock::now() - start;
    const HttpError* error = error_of(result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, Kind::TimedOut);
    EXPECT_EQ(error->describe(), "Operation timed out: no complete answer within 500 ms");
    EXPECT_GE(elapsed, 450ms);
  }

  // Without a limit it runs its course; curl's total limit ends it too.
  HttpClientOptions unlimited = quick(500ms);
  unlimited.exchange_timeout = 0ms;
  const std::string short_body = body.substr(0, 10);
  LoopbackServer brief([&](const RecordedRequest&) {
    return Reply()
        .head(200, {{"Content-Length", std::to_string(short_body.size())}})
        .trickle(short_body, 100ms);
  });
  HttpRequest request = get(brief.url() + "/slow");
  auto whole = HttpClient(unlimited).send(request);
  const HttpResponse* response = response_of(whole);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->body, short_body);
  request.total_timeout = 300ms;
  auto capped = HttpClient(unlimited).send(request);
  const HttpError* error = error_of(capped);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, Kind::TimedOut);
  EXPECT_NE(error->describe().find("Operation timed out after"), std::string::npos)
      << error->describe();
}

// A download has no whole-exchange limit: it fails when fewer than the
// low-speed bytes move in any window, so slow but steady passes.
TEST(HttpClient, ADownloadMustKeepMovingNotEndInTime) {
  std::string steady_body;
  Reply steady = Reply().head(200, {{"Content-Length", "25600"}});
  for (int i = 0; i < 50; ++i) {
    const std::string piece(512, static_cast<char>('a' + i % 26));
    steady.raw(piece).delay(50ms);  // about 10 KiB/s, for 2.5 s
    steady_body += piece;
  }
  const std::string trickle(30, 'x');  // 10 bytes/s, for 3 s
  const Reply slow = Reply().head(200, {{"Content-Length", "30"}}).trickle(trickle, 100ms);
  // A burst that fills the first window, then a trickle: what moved before
  // the window does not count.
  const Reply burst = Reply()
                          .head(200, {{"Content-Length", std::to_string(4096 + trickle.size())}})
                          .raw(std::string(4096, 'b'))
                          .trickle(trickle, 100ms);
  struct Case {
    const char* name;
    const Reply* reply;
    bool passes;
  } cases[] = {
      {"steady above the rate", &steady, true},
      {"a trickle", &slow, false},
      {"a burst, then a trickle", &burst, false},
  };
  HttpClientOptions options = quick(1s);
  options.exchange_timeout = 300ms;  // bounded answers only
  options.low_speed_bytes = 1024;
  options.low_speed_window = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const RecordedRequest&) { return *c.reply; });
    HttpRequest request = get(server.url() + "/package");
    request.download = true;
    const auto start = Clock::now();
    std::string got;
    auto result = HttpClient(options).send_streaming(request, nullptr, [&](std::string_view piece) {
      got.append(piece);
      return true;
    });
    const auto elapsed = Clock::now() - start;
    if (c.passes) {
      ASSERT_TRUE(result.ok()) << result.error().describe();
      EXPECT_EQ(got, steady_body);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, Kind::TimedOut);
      EXPECT_EQ(result.error().describe(),
                "Operation timed out: fewer than 1024 bytes moved in 1000 ms");
      EXPECT_GE(elapsed, 950ms);
    }
  }
}

TEST(HttpClient, SilenceLongerThanReadTimeoutFails) {
  const Reply before_head = Reply().stall(1500ms).append(test::text(200, "late"));
  const Reply mid_body =
      Reply().head(200, {{"Content-Length", "10"}}).raw("hello").stall(1500ms).raw("world");
  const Reply mid_stream = test::sse({"data: one", "data: two"}, "\n", 1500ms);
  struct Case {
    const char* name;
    const Reply* reply;
    bool streaming;
  } cases[] = {
      {"before the head", &before_head, false},
      {"mid-body", &mid_body, false},
      {"between events", &mid_stream, true},
  };
  HttpClientOptions options = quick(500ms);
  options.exchange_timeout = 0ms;  // silence alone
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const RecordedRequest&) { return *c.reply; });
    HttpClient client(options);
    const auto start = Clock::now();
    auto result = c.streaming ? client.send_streaming(get(server.url() + "/"), nullptr, nullptr)
                              : client.send(get(server.url() + "/"));
    const auto elapsed = Clock::now() - start;
    const HttpError* error = error_of(result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, Kind::TimedOut);
    EXPECT_NE(error->describe().find("timed out"), std::string::npos) << error->describe();
    EXPECT_GE(elapsed, 450ms);
  }
}

TEST(HttpClient, WriteTimeoutCoversAStalledUpload) {
  // Accepts and never reads, so the upload stops once the socket buffers fill.
  test::Listener deaf([](test::Connection& c) { c.sleep_for(10s); });
  HttpClientOptions options = quick(20s);
  options.write_timeout = 300ms;
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(deaf.port()) + "/upload";
  request.body.assign(64u << 20, 'u');
  auto result = HttpClient(options).send(request);
  const HttpError* error = error_of(result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, Kind::TimedOut) << error->describe();
  EXPECT_NE(error->describe().find("timed out"), std::string::npos) << error->describe();
}

// ---- streaming -------------------------------------------------------------

TEST(HttpClient, StreamingDeliversAnEventBeforeTheRestIsSent) {
  for (std::string line_end : {"\n", "\r\n"}) {
    SCOPED_TRACE(line_end == "\n" ? "LF" : "CRLF");
    std::atomic<bool> client_saw_first{false};
    std::atomic<bool> seen_while_held{false};
    LoopbackServer server([&](const RecordedRequest&) {
      Reply r;
      r.head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
      r.chunk(test::sse_event("event: first\ndata: one", line_end));
      r.call([&] {
        // Hold the rest back until the client has the first event (or 5 s).
        for (int i = 0; i < 500 && !client_saw_first; ++i) std::this_thread::sleep_for(10ms);
        seen_while_held = client_saw_first.load();
      });
      r.chunk(test::sse_event("data: two", line_end)).end_chunks();
      return r;
    });

    int heads = 0;
    bool head_came_first = false;
    std::optional<std::string> content_type;
    std::string received;
    auto result = HttpClient(quick()).send_streaming(
        get(server.url() + "/events"),
        [&](const HttpResponse& head) {
          ++heads;
          content_type = head.header("content-type");
          return head.status == 200;
        },
        [&](std::string_view chunk) {
          if (received.empty()) head_came_first = heads == 1;
          received += chunk;
          if (received.find("data: one") != std::string::npos) client_saw_first = true;
          return true;
        });
    const HttpResponse* response = response_of(result);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(heads, 1);
    EXPECT_TRUE(head_came_first);
    EXPECT_EQ(content_type, "text/event-stream");
    EXPECT_TRUE(seen_while_held);
    const std::string& e = line_end;
    EXPECT_EQ(received, "event: first" + e + "data: one" + e + e + "data: two" + e + e);
  }
}

TEST(HttpClient, StreamingStopsWhenACallbackDeclines) {
  for (bool decline_head : {true, false}) {
    SCOPED_TRACE(decline_head ? "head declined" : "chunk declined");
    LoopbackServer server([](const RecordedRequest&) {
      return test::sse({"data: 1", "data: 2", "data: 3"}, "\n", 100ms);
    });
    int chunks = 0;
    auto result = HttpClient(quick()).send_streaming(
        get(server.url() + "/events"), [&](const HttpResponse&) { return !decline_head; },
        [&](std::string_view) {
          ++chunks;
          return false;
        });
    const HttpError* error = error_of(result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, Kind::Aborted);
    EXPECT_EQ(chunks, decline_head ? 0 : 1);
  }
}

TEST(HttpClient, StreamingABodilessResponseStillReportsTheHead) {
  LoopbackServer server([](const RecordedRequest&) {
    return test::with_body(204, {{"X-Why", "empty"}}, "");
  });
  std::optional<long> head_status;
  auto result = HttpClient(quick()).send_streaming(
      get(server.url() + "/"),
      [&](const HttpResponse& head) {
        head_status = head.status;
        return true;
      },
      [](std::string_view) { return true; });
  const HttpResponse* response = response_of(result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(head_status, 204);
  EXPECT_EQ(response->header("x-why"), "empty");
}

// A cap of 4 bytes for a success, an error's body not read at all.
TEST(HttpClient, ABoundedSendKeepsTheHeadAndStopsAtTheCapWithoutFailing) {
  const struct {
    const char* name;
    Reply reply;
    long status;
    std::string kept;
    bool over_limit;
    bool read_error;
  } cases[] = {
      {"within the cap", test::text(200, "abcd"), 200, "abcd", false, false},
      {"past the cap: one byte more is kept and nothing is waited for",
       Reply().head(200, {{"Content-Length", "100"}}).raw("abcdef").stall(), 200, "abcde", true,
       false},
      {"an error's body is never read",
       Reply().head(500, {{"Content-Length", "100"}}).raw("oops").stall(), 500, "", false, false},
      {"cut after the head", Reply().head(200, {{"Content-Length", "100"}}).raw("ab").cut(), 200,
       "ab", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const RecordedRequest&) { return c.reply; });
    auto sent = HttpClient(quick(1s)).send_bounded(
        get(server.url() + "/"), [](const HttpResponse& head) -> std::optional<std::size_t> {
          if (head.status >= 400) return std::nullopt;
          return 4;
        });
    ASSERT_TRUE(sent.ok()) << sent.error().describe();
    EXPECT_EQ(sent->head.status, c.status);
    EXPECT_EQ(sent->body.bytes(), c.kept);
    EXPECT_EQ(sent->body.over_limit(), c.over_limit);
    EXPECT_EQ(sent->read_error.has_value(), c.read_error);
  }

  auto refused = HttpClient(quick()).send_bounded(
      get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"),
      [](const HttpResponse&) { return std::optional<std::size_t>(4); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::Connect);
}

// ---- proxies -----------------------------------------------------------------

TEST(ProxyFromEnvironment, PicksTheFirstUsableVariable) {
  using Env = std::vector<std::pair<const char*, const char*>>;
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> expected;
  } cases[] = {
      {"nothing set", {}, std::nullopt},
      {"blank skipped",
       {{"HTTPS_PROXY", "  \t"}, {"HTTP_PROXY", "http://127.0.0.1:3128"}},
       "http://127.0.0.1:3128"},
      {"unknown scheme skipped",
       {{"HTTPS_PROXY", "ftp://proxy:21"},
        {"https_proxy", "proxy.lower:8080"},
        {"HTTP_PROXY", "http://upper:1"}},
       "http://proxy.lower:8080"},
      {"https scheme skipped", {{"HTTPS_PROXY", "https://proxy:443"}}, std::nullopt},
      {"earlier variable wins",
       {{"HTTPS_PROXY", "http://first:1"}, {"HTTP_PROXY", "http://second:2"}},
       "http://first:1"},
      {"trailing slashes and spaces",
       {{"HTTP_PROXY", "  http://proxy:3128///  "}},
       "http://proxy:3128"},
      {"http default port",
       {{"http_proxy", "HTTP://User:Pw@Proxy.Example"}},
       "http://User:Pw@proxy.example:80"},
      {"socks5 default port", {{"ALL_PROXY", "socks5://proxy"}}, "socks5://proxy:1080"},
      {"socks means socks5", {{"ALL_PROXY", "socks://u:p@proxy/"}}, "socks5://u:p@proxy:1080"},
      {"socks4a", {{"ALL_PROXY", "socks4a://proxy:9050"}}, "socks4a://proxy:9050"},
      {"IPv6 host", {{"HTTP_PROXY", "[::1]:3128"}}, "http://[::1]:3128"},
      {"unparsable skipped",
       {{"HTTPS_PROXY", "proxy:notaport"},
        {"https_proxy", "http://"},
        {"HTTP_PROXY", "http://p:1/path"},
        {"http_proxy", "http://good:8080"}},
       "http://good:8080"},
      {"NO_PROXY ignored",
       {{"NO_PROXY", "*"}, {"no_proxy", "127.0.0.1"}, {"HTTP_PROXY", "http://127.0.0.1:9"}},
       "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    for (const auto& [name, value] : c.env) home.set_env(name, std::string(value));
    EXPECT_EQ(proxy_from_environment(
                  {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY"}),
              c.expected)
        << c.name;
  }
}

TEST(HttpClient, ProxyNamedByTheEnvironmentCarriesTheRequest) {
  test::TempHome home;
  LoopbackServer server;
  server.on("GET", "/via", test::text(200, "through"));
  RecordingProxy proxy;
  home.set_env("HTTP_PROXY", proxy.url());

  HttpClientOptions options = quick();
  options.proxy = proxy_from_environment({"HTTP_PROXY"});
  ASSERT_EQ(options.proxy, proxy.url());
  auto result = HttpClient(options).send(get(server.url() + "/via?q=1"));
  const HttpResponse* response = response_of(result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->body, "through");
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"GET " + server.url() + "/via?q=1 HTTP/1.1"});
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests().front().target, "/via?q=1");
}

TEST(HttpClient, ClientWithoutProxyNeverReadsProxyVariables) {
  test::TempHome home;
  LoopbackServer server([](const RecordedRequest&) { return test::text(200, "direct"); });
  RecordingProxy proxy;
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    home.set_env(name, proxy.url());
  }

  auto result = HttpClient(quick()).send(get(server.url() + "/direct"));
  const HttpResponse* response = response_of(result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->body, "direct");
  EXPECT_EQ(proxy.request_count(), 0u);

  // Control: libcurl left to its defaults does pick the variable up here, so
  // the silence above is the client's doing.
  CURL* raw = curl_easy_init();
  ASSERT_NE(raw, nullptr);
  const std::string url = server.url() + "/control";
  curl_easy_setopt(raw, CURLOPT_URL, url.c_str());
  curl_easy_setopt(raw, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(raw, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(
      raw, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
  EXPECT_EQ(curl_easy_perform(raw), CURLE_OK);
  curl_easy_cleanup(raw);
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpClient, HttpsThroughAProxyTunnelsWithConnect) {
  LoopbackServer server;  // speaks plain HTTP, so the TLS handshake in the tunnel fails
  RecordingProxy proxy;
  HttpClientOptions options = quick();
  // The connect limit covers the handshake, which waits on the server's
  // plain-text answer: on a busy machine that can take longer than 2 s.
  options.connect_timeout = 20s;
  options.proxy = proxy.url();
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  auto result = HttpClient(options).send(get("https://" + authority + "/secure"));
  const HttpError* error = error_of(result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, Kind::Tls) << error->describe();
  EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{"CONNECT " + authority + " HTTP/1.1"});
}

TEST(HttpClient, ProxyAuthentication) {
  LoopbackServer server;
  server.on("GET", "/p", test::text(200, "ok"));
  RecordingProxy proxy(RecordingProxy::Options{"user:secret"});
  const std::string port = std::to_string(server.port());

  // A refused tunnel keeps curl's words, which carry the 407.
  HttpClientOptions options = quick();
  options.proxy = proxy.url();
  auto refused = HttpClient(options).send(get("https://127.0.0.1:" + port + "/p"));
  const HttpError* error = error_of(refused);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, Kind::Proxy) << error->describe();
  EXPECT_NE(error->describe().find("407"), std::string::npos) << error->describe();

  // Credentials in the proxy address go out as Basic authorization.
  options.proxy =
      normalize_proxy_address("http://user:secret@127.0.0.1:" + std::to_string(proxy.port()));
  auto accepted = HttpClient(options).send(get(server.url() + "/p"));
  const HttpResponse* response = response_of(accepted);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->body, "ok");
  EXPECT_EQ(proxy.requests().back().header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

TEST(HttpClient, DefaultClientUsesTheEnvironmentProxyAndProductAgent) {
  test::TempHome home;
  LoopbackServer server([](const RecordedRequest&) { return test::text(200, "hi"); });
  RecordingProxy proxy;
  home.set_env("HTTPS_PROXY", " ");
  home.set_env("http_proxy", proxy.url() + "/");

  HttpClient client = build_http_client();
  EXPECT_EQ(client.options().proxy, proxy.url());
  EXPECT_EQ(client.options().redirects, HttpClientOptions::Redirects::HttpsOnly);
  EXPECT_EQ(client.options().connect_timeout, 15s);
  EXPECT_EQ(client.options().read_timeout, 120s);
  EXPECT_EQ(client.options().exchange_timeout, 120s);
  EXPECT_EQ(client.options().low_speed_bytes, 1024u);
  EXPECT_EQ(client.options().low_speed_window, 60s);
  auto result = client.send(get(server.url() + "/ua"));
  const HttpResponse* response = response_of(result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(proxy.request_count(), 1u);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests().front().header("User-Agent"),
            std::string(build::kProductName) + "/" + build::kVersion);
}

// ---- threads -----------------------------------------------------------------

TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
  LoopbackServer server([](const RecordedRequest& r) { return test::text(200, r.path); });
  const HttpClient client(quick());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto result = client.send(get(server.url() + path));
        if (result.ok() && result->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace helmwise
