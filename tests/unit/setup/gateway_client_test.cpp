/*
 * Runs the gateway client against scripted loopback servers and checks what goes out on the wire
 * and which text comes back on failure. A typical case scripts a FakeGateway reply, builds a
 * client on its base URL with the short limits of quick(), calls fetch_router_models or
 * probe_responses_endpoint, and compares failure_of() with an expected text. Those texts are
 * assembled by small helpers from the same constants the client uses, so rewording a constant
 * leaves the tests valid while changing the order of the parts breaks them. A few cases skip the
 * network and call the body reader or the error wording directly.
 */
#include "setup/gateway_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "contracts/guidance.h"
#include "setup/failure_texts.h"
#include "setup/gateway_models.h"
#include "setup/responses_probe.h"
#include "support/fake_gateway.h"
#include "support/loopback_server.h"
#include "support/recording_proxy.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using namespace std::chrono_literals;
using test::FakeGateway;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The gateway's refusals and other statuses as the client words them.
std::string refused(std::string_view label, int status) {
  return std::string(label) + kGatewayAuthRefused + std::to_string(status) +
         kGatewayAuthRefusedTail;
}
// The refusal of a request that carried no key (none, or an empty one).
std::string refused_without_key(std::string_view label, int status) {
  return std::string(label) + kGatewayAuthRefused + std::to_string(status) +
         std::string(kNoKeySentTail);
}
// Wording for failing statuses other than 401 and 403, such as 404 or 500. The gateway's own
// message, when there is one, is appended by the test after a full-width colon.
std::string answered(std::string_view label, int status) {
  return std::string(label) + kGatewayHttpStatus + std::to_string(status);
}

std::string ollama_elsewhere(const std::string& base) {
  return kOllamaUnreachable + base + kOllamaUnreachableTail;
}

// Limits for tests, shorter than the production defaults so a hanging case ends within seconds.
// Tests about time lower a single field further and rely on the other limits staying well above
// it.
RouterTimeouts quick() {
  RouterTimeouts t;
  t.connect = 2s;
  t.read = 5s;
  t.models_request = 5s;
  t.responses_request = 5s;
  return t;
}

// Turns a result into something comparable whether it succeeded or not. An unexpected success
// becomes "<ok>", which differs from the expected failures and shows up in the assertion output,
// and error() is not touched on a good result.
template <class T>
std::string failure_of(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}

// A loopback port bound but not listening: connections to it are refused.
class RefusingPort {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into addr. A fixed
  // port can already be taken; the constructor then leaves fd_ at -1, so callers must check held()
  // before using port().
  explicit RefusingPort(std::uint16_t port = 0) {
    // listen() is not called on this socket, and that is what makes the kernel refuse connections.
    // Keeping the descriptor open reserves the port, so the object must live as long as the test
    // expects refusals there.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// ---- the client record --------------------------------------------------------

TEST(GatewayClient, TrailingSlashesGoAndTheKeyStaysAsGiven) {
  struct Case {
    const char* typed;
    const char* base;
  } cases[] = {
      {"http://h:1/v1///", "http://h:1/v1"},
      {"http://h:1/v1", "http://h:1/v1"},
      {"///", ""},
      {"", ""},
  };
  // All trailing slashes go, not just one: "///" shrinks to an empty base, and router_url then
  // yields plain "/models".
  for (const auto& c : cases) {
    auto client = new_router_client(c.typed, std::string());
    EXPECT_EQ(client.base_url, c.base) << c.typed;
    EXPECT_EQ(router_url(client, "models"), std::string(c.base) + "/models");
    // An empty key stays an engaged optional, distinct from nullopt. The difference shows on the
    // wire, where an empty key still produces an Authorization header and nullopt produces none.
    EXPECT_EQ(client.access_key, std::optional<std::string>("")) << "an empty key is a key";
  }
  EXPECT_EQ(new_router_client("x", " k ").access_key, std::optional<std::string>(" k "));
  EXPECT_EQ(new_router_client("x", std::nullopt).access_key, std::nullopt);

  // Production limits.
  auto client = new_router_client("x", std::nullopt);
  // No timeouts are passed to this client, so these are the defaults that callers get. Changing a
  // default in the client means changing it here as well.
  EXPECT_EQ(client.agent.options().connect_timeout, 4s);
  EXPECT_EQ(client.agent.options().read_timeout, 90s);
  EXPECT_EQ(client.agent.options().write_timeout, 8s);
  EXPECT_EQ(client.timeouts.models_request, 12s);
  EXPECT_EQ(client.timeouts.responses_request, 90s);
  // These two options have visible effects checked in other tests: a 302 is not followed, and no
  // User-Agent header arrives.
  EXPECT_EQ(client.agent.options().redirects, HttpClientOptions::Redirects::None);
  EXPECT_EQ(client.agent.options().user_agent, "");
}

TEST(GatewayClient, BearerKeyReachesTheGatewayExactlyAsHeld) {
  test::TempHome home;
  // The key sent and the key wanted vary independently. With "sk-good" wanted, "sk-bad" gets the
  // ordinary refusal, while nullopt and "" both get the wording for a request without a key,
  // although the empty one did send a "Bearer" header.
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> expected;  // nullopt: the gateway wants no key
    std::optional<std::string> header;    // what arrived
    std::string failure;                  // empty when the list is read
  } cases[] = {
      {"key", "sk-good", "sk-good", "Bearer sk-good", ""},
      {"no key", std::nullopt, std::nullopt, std::nullopt, ""},
      // "Bearer " on the wire; the server trims the trailing blank.
      {"empty key", "", "", "Bearer", ""},
      {"wrong key", "sk-bad", "sk-good", "Bearer sk-bad",
       refused("GET /models", 401) + "：Incorrect API key provided"
                                     "（invalid_api_key）"},
      {"missing key", std::nullopt, "sk-good", std::nullopt,
       refused_without_key("GET /models", 401) + "：Incorrect API key provided"
                                                 "（invalid_api_key）"},
      {"empty key refused", "", "sk-good", "Bearer",
       refused_without_key("GET /models", 401) + "：Incorrect API key provided"
                                                 "（invalid_api_key）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    // Tests whether the optional is set, not whether its text is empty, so the "empty key" case
    // goes to expect_key("") and not to expect_no_key().
    if (c.expected) {
      gateway.expect_key(*c.expected);
    } else {
      gateway.expect_no_key();
    }
    // The list is scripted for the refused cases too; there the key check answers 401 in its
    // place.
    gateway.on_models(test::json(200, test::models_list({"m"})));
    // Trailing slashes of the base do not reach the path.
    auto models =
        fetch_router_models(new_router_client(gateway.base_url() + "///", c.key, quick()));
    if (c.failure.empty()) {
      EXPECT_TRUE(models.ok()) << models.error();
    } else {
      EXPECT_EQ(failure_of(models), c.failure);
    }
    // Must be an ASSERT, since the next line indexes the first request. A count of one also shows
    // that a 401 does not lead to a second attempt.
    ASSERT_EQ(gateway.request_count(), 1u);
    const auto request = gateway.requests()[0];
    EXPECT_EQ(request.request_line(), "GET /v1/models HTTP/1.1");
    EXPECT_EQ(request.header("Authorization"), c.header);
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), std::nullopt);
  }
}

// ---- bodies -------------------------------------------------------------------

TEST(GatewayClient, BodiesAreCappedAtOneMebibyte) {
  test::TempHome home;
  // Pads with spaces after the closing brace, which JSON permits, so size is the only thing that
  // differs between an accepted and a rejected body. The requested size has to exceed the list
  // itself, or resize would cut the document.
  auto padded = [](std::size_t size) {
    std::string body = test::models_list({"m"});
    body.resize(size, ' ');
    return body;
  };
  // The chunked reply carries no Content-Length, so its size can only be found by counting what
  // arrives: two chunks of kRouterBodyLimit make twice the cap. The cut reply promises 100 bytes,
  // sends the 8 of {"data": and drops the connection, which must read as a failed transfer and not
  // as bad JSON.
  struct Case {
    const char* name;
    Reply reply;
    std::string failure;  // empty: the list is read
  } cases[] = {
      {"exactly the cap", test::json(200, padded(kRouterBodyLimit)), ""},
      {"one byte over", test::json(200, padded(kRouterBodyLimit + 1)),
       "/models" + std::string(kGatewayReplyTooLarge)},
      {"far over, chunked",
       Reply()
           .head(200, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}})
           .chunk(std::string(kRouterBodyLimit, ' '))
           .chunk(std::string(kRouterBodyLimit, ' '))
           .end_chunks(),
       "/models" + std::string(kGatewayReplyTooLarge)},
      {"cut mid-body",
       Reply().head(200, {{"Content-Length", "100"}}).raw(R"({"data":)").delay(20ms).cut(),
       kGatewayReadFailed + std::string("/models") + kGatewayReadFailedTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    gateway.on_models(c.reply);
    auto models = fetch_router_models(new_router_client(gateway.base_url(), std::nullopt, quick()));
    if (c.failure.empty()) {
      ASSERT_TRUE(models.ok()) << models.error();
      EXPECT_EQ(models->size(), 1u);
    } else {
      // Only the start is compared because a failed read ends with the transport's own
      // description, whose wording is not pinned here.
      EXPECT_THAT(failure_of(models), StartsWith(c.failure));
    }
  }
}

TEST(GatewayClient, ReadBodyCappedNamesTheRequest) {
  CappedBody small(kRouterBodyLimit);
  EXPECT_TRUE(small.take("abc"));
  EXPECT_EQ(*read_body_capped(std::move(small), std::nullopt, "/models"), "abc");

  // A transport error wins over the bytes already received: the partial "ab" is dropped, and the
  // text names the path followed by the error.
  CappedBody broken(kRouterBodyLimit);
  EXPECT_TRUE(broken.take("ab"));
  EXPECT_EQ(
      failure_of(read_body_capped(std::move(broken), std::string("Recv failure"), "/responses")),
      kGatewayReadFailed + std::string("/responses") + kGatewayReadFailedTail + "Recv failure");

  // The piece that crosses the limit stops the reading; one byte past it is kept.
  CappedBody capped(4);
  EXPECT_TRUE(capped.take("ab"));
  EXPECT_TRUE(capped.take("cd"));
  EXPECT_FALSE(capped.take("efgh"));
  EXPECT_EQ(capped.bytes(), "abcde");
  EXPECT_EQ(failure_of(read_body_capped(std::move(capped), std::nullopt, "/models")),
            "/models" + std::string(kGatewayReplyTooLarge));
}

// ---- transport ----------------------------------------------------------------

TEST(GatewayClient, FollowsNoRedirect) {
  test::TempHome home;
  // The redirect target would answer with a valid list, so following it would turn the expected
  // failure into "<ok>" and raise its request count to 1.
  FakeGateway elsewhere;
  elsewhere.on_models(test::json(200, test::models_list({"m"})));
  FakeGateway gateway;
  gateway.on_models(test::with_body(302, {{"Location", elsewhere.base_url() + "/models"}}, ""));
  auto models = fetch_router_models(new_router_client(gateway.base_url(), "sk-1", quick()));
  // The 302 is not worded as a failing status. Its empty body goes on to be parsed as a model
  // list, and the parse is what fails.
  EXPECT_EQ(failure_of(models), kModelsNotJson);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(GatewayClient, ProxyComesFromItsOwnListWithAllProxyFirst) {
  // The gateway is reached over plain http, yet ALL_PROXY is expected to win in either letter
  // case. A value with an unusable scheme is passed over in favour of the next variable, and
  // NO_PROXY set to "*", which conventionally exempts all hosts, changes nothing.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;  // "first"/"second" name a proxy
    const char* via;                                       // "first", "second" or "direct"
  } cases[] = {
      {"ALL_PROXY before HTTPS_PROXY",
       {{"ALL_PROXY", "first"}, {"HTTPS_PROXY", "second"}},
       "first"},
      {"all_proxy before HTTP_PROXY", {{"all_proxy", "first"}, {"HTTP_PROXY", "second"}}, "first"},
      {"unusable ALL_PROXY skipped",
       {{"ALL_PROXY", "ftp://nowhere"}, {"http_proxy", "second"}},
       "second"},
      {"NO_PROXY not read", {{"HTTP_PROXY", "second"}, {"NO_PROXY", "*"}}, "second"},
      {"none", {{"NO_PROXY", "*"}}, "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    test::RecordingProxy first;
    test::RecordingProxy second;
    // The proxies' addresses are known only once they run, so the table holds placeholders that
    // are swapped here; other values such as "*" pass through unchanged. The variables are set
    // before the client is built, so it sees them whether it reads them at construction or at the
    // request.
    for (const auto& [name, value] : c.env) {
      std::string v = value;
      if (v == "first") v = first.url();
      if (v == "second") v = second.url();
      home.set_env(name, v);
    }
    FakeGateway gateway;
    gateway.on_models(test::json(200, test::models_list({"m"})));
    auto models = fetch_router_models(new_router_client(gateway.base_url(), std::nullopt, quick()));
    ASSERT_TRUE(models.ok()) << models.error();
    EXPECT_EQ(first.request_count(), std::string(c.via) == "first" ? 1u : 0u);
    EXPECT_EQ(second.request_count(), std::string(c.via) == "second" ? 1u : 0u);
    // The gateway gets one request in each case, including the proxied ones, because the recording
    // proxy forwards what it counts.
    EXPECT_EQ(gateway.request_count(), 1u);
  }
}

TEST(GatewayClient, TimeLimitsComeFromTheClient) {
  test::TempHome home;
  const std::string list = test::models_list({"m"});
  // The two cases differ in how far the reply gets. Without any headers the gateway counts as
  // unreachable; once headers have arrived, the same kind of timeout is reported as a failed read
  // of "/models".
  struct Case {
    const char* name;
    Reply reply;
    RouterTimeouts timeouts;
    std::string prefix;
  } cases[] = {
      {"no reply within the request limit", Reply().stall(),
       [] {
         // Only the limit on the whole request is lowered. Connect stays at 2 s and read at 5 s,
         // so the 300 ms limit is the one that ends the request.
         auto t = quick();
         t.models_request = 300ms;
         return t;
       }(),
       kRouterUnreachable},
      {"body slower than the request limit",
       Reply().head(200, {{"Content-Length", std::to_string(list.size())}}).trickle(list, 100ms),
       [] {
         auto t = quick();
         t.models_request = 400ms;
         return t;
       }(),
       kGatewayReadFailed + std::string("/models") + kGatewayReadFailedTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    gateway.on_models(c.reply);
    auto models =
        fetch_router_models(new_router_client(gateway.base_url(), std::nullopt, c.timeouts));
    EXPECT_THAT(failure_of(models), StartsWith(c.prefix));
    // The prefix alone would also match a refused or dropped connection; this pins the cause to a
    // time limit.
    EXPECT_THAT(failure_of(models), HasSubstr("timed out"));
  }
}

// ---- failure texts ----------------------------------------------------------

TEST(GatewayErrors, TransportFailuresHintAtTheLocalServer) {
  // Built by hand, so no connection is made and the base URL alone decides the text. Inside this
  // test the name hides the refused() helper.
  const GatewayFailure refused{
      GatewayFailure::Kind::Transport, "Failed to connect to x port 1: Connection refused", 0, {}};
  struct Case {
    const char* base;
    bool local;
    std::string text;
  } cases[] = {
      {"http://127.0.0.1:11434/v1", true, kNoLocalOllama},
      {"http://[::1]:11434/v1", true, kNoLocalOllama},
      {"http://[0:0:0:0:0:0:0:1]:11434/v1", true, kNoLocalOllama},
      {"http://LOCALHOST:11434/v1", true, kNoLocalOllama},
      {"https://localhost:11434", true, kNoLocalOllama},
      {"http://127.0.0.2:11434/v1", false, ollama_elsewhere("http://127.0.0.2:11434/v1")},
      {"http://192.168.1.5:11434/v1", false, ollama_elsewhere("http://192.168.1.5:11434/v1")},
      {"http://localhost/v1", false, kRouterUnreachable + refused.description},
      {"http://localhost:8080/v1", false, kRouterUnreachable + refused.description},
      {"http://localhost:80/v1", false, kRouterUnreachable + refused.description},
      {"localhost:11434", false, kRouterUnreachable + refused.description},
      {"", false, kRouterUnreachable + refused.description},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_ollama_url(c.base), c.local) << c.base;
    EXPECT_EQ(describe_gateway_error("GET /models", c.base, refused), c.text) << c.base;
  }
}

TEST(GatewayErrors, RefusedConnectionsEndToEnd) {
  test::TempHome home;
  // A port picked by the kernel exercises the general wording for both the list and the probe, and
  // works even where the fixed port below is taken.
  RefusingPort closed;
  ASSERT_TRUE(closed.held());
  const std::string base = "http://127.0.0.1:" + std::to_string(closed.port()) + "/v1";
  auto models = fetch_router_models(new_router_client(base, "sk-1", quick()));
  EXPECT_THAT(failure_of(models), StartsWith(kRouterUnreachable));
  EXPECT_THAT(failure_of(models), HasSubstr("Connection refused"));
  auto probe = probe_responses_endpoint(new_router_client(base, "sk-1", quick()), "m");
  EXPECT_THAT(failure_of(probe), StartsWith(kRouterUnreachable));
  EXPECT_THAT(failure_of(probe), HasSubstr("Connection refused"));

  RefusingPort ollama(11434);
  // The port may belong to a real server on the machine, and then no refusal can be staged. The
  // checks above have already run by this point and their failures still count.
  if (!ollama.held()) GTEST_SKIP() << "port 11434 is in use on this machine";
  for (const char* local : {"http://127.0.0.1:11434/v1", "http://LOCALHOST:11434/v1"}) {
    EXPECT_EQ(failure_of(fetch_router_models(new_router_client(local, std::nullopt, quick()))),
              kNoLocalOllama)
        << local;
  }
  EXPECT_EQ(failure_of(fetch_router_models(
                new_router_client("http://127.0.0.2:11434/v1", std::nullopt, quick()))),
            ollama_elsewhere("http://127.0.0.2:11434/v1"));
}

TEST(GatewayErrors, FailingStatusesCarryTheGatewaysOwnWords) {
  test::TempHome home;
  const std::string chinese250 = [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "错";
    return s;
  }();
  // The cut counts characters, not bytes. Each of these characters takes 3 bytes in UTF-8, so the
  // 200 that remain are the first 600 bytes.
  const std::string chinese200 = chinese250.substr(0, 600);
  const std::string long_message(300, 'm');
  // Trailing spaces keep the JSON valid, so size alone decides whether the error is read. The
  // limit for error bodies is 10 * 1024 * 1024 = 10485760 bytes: at that size "big" is still
  // reported, and one byte more leaves only the status.
  auto padded = [](std::string body, std::size_t size) {
    body.resize(size, ' ');
    return body;
  };
  const std::string auth401 = refused("GET /models", 401);
  // The status is reported even when the body is unusable, be it plain text, cut short or without
  // an error field; only the detail is dropped. A code is added only if it is a non-empty string
  // and a message precedes it, so {"code":"rate"} alone adds nothing. The message is cut at 200
  // characters but the code is not. The stray byte E9 becomes U+FFFD, the bytes EF BF BD.
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
  } cases[] = {
      {"401 with message and code",
       test::json(401, R"({"error":{"message":"bad key","code":"invalid_api_key"}})"),
       auth401 + "：bad key（invalid_api_key）"},
      {"403 with a plain error string", test::json(403, R"({"error":"forbidden"})"),
       refused("GET /models", 403) + "：forbidden"},
      {"404 error string cut at 200 characters",
       test::json(404, R"({"error":")" + chinese250 + R"("})"),
       answered("GET /models", 404) + "：" + chinese200},
      {"message cut at 200, code whole",
       test::json(502, R"({"error":{"message":")" + long_message + R"(","code":")" +
                           std::string(250, 'c') + R"("}})"),
       answered("GET /models", 502) + "：" + long_message.substr(0, 200) + "（" +
           std::string(250, 'c') + "）"},
      {"500 not JSON", test::text(500, "upstream exploded"), answered("GET /models", 500)},
      {"500 JSON without error", test::json(500, R"({"detail":"x"})"),
       answered("GET /models", 500)},
      {"empty code", test::json(400, R"({"error":{"message":"m","code":""}})"),
       answered("GET /models", 400) + "：m"},
      {"numeric code", test::json(400, R"({"error":{"message":"m","code":7}})"),
       answered("GET /models", 400) + "：m"},
      {"no message", test::json(429, R"({"error":{"code":"rate"}})"), answered("GET /models", 429)},
      {"error is null", test::json(500, R"({"error":null})"), answered("GET /models", 500)},
      {"invalid UTF-8 replaced", test::json(500, "{\"error\":\"caf\xE9\"}"),
       answered("GET /models", 500) + "：caf\xEF\xBF\xBD"},
      {"error body of 10 MiB", test::json(500, padded(R"({"error":"big"})", 10485760)),
       answered("GET /models", 500) + "：big"},
      {"error body over 10 MiB", test::json(500, padded(R"({"error":"big"})", 10485761)),
       answered("GET /models", 500)},
      {"error body cut",
       Reply().head(500, {{"Content-Length", "100"}}).raw(R"({"error":"x"})").delay(20ms).cut(),
       answered("GET /models", 500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    gateway.on_models(c.reply);
    auto models = fetch_router_models(new_router_client(gateway.base_url(), "sk-1", quick()));
    EXPECT_EQ(failure_of(models), c.text);
  }

  // The probe words its refusals by the same rules, differing only in the label.
  FakeGateway gateway;
  gateway.on_responses(test::json(403, R"({"error":{"message":"no","code":"denied"}})"));
  EXPECT_EQ(failure_of(probe_responses_endpoint(
                new_router_client(gateway.base_url(), "sk-1", quick()), "m")),
            refused("POST /responses", 403) + "：no（denied）");
}

// The detail is masked before it is cut to 200 characters, with the
// client's own key held, whoever calls: cut first, a long key without a
// known prefix would be only partly matched and its rest shown.
TEST(GatewayErrors, EchoedKeyIsMaskedWholeBeforeTheCut) {
  test::TempHome home;
  // The length is chosen to meet the cut: the words before the first key take 28 characters, and
  // 28 + 172 = 200.
  const std::string key(172, 'k');
  const std::string echo = "Incorrect API key provided: " + key + " (Bearer " + key + " )";
  FakeGateway gateway;
  gateway.on_models(test::error_reply(401, echo, "invalid_api_key"));
  // Here the error is a plain string, not an object, and the 300 dots make the text too long even
  // after masking, so the cut itself becomes visible. In the 401 reply the masked text is 59
  // characters and survives whole.
  gateway.on_responses(
      test::json(500, R"({"error":)" + test::json_quote(echo + std::string(300, '.')) + "}"));
  const RouterClient client = new_router_client(gateway.base_url(), key, quick());

  EXPECT_EQ(failure_of(fetch_router_models(client)),
            refused("GET /models", 401) +
                "：Incorrect API key provided: "
                "[redacted] (Bearer [redacted] )（invalid_api_key）");
  // Masked, the echo is 28 + 10 + 9 + 10 + 2 = 59 characters, leaving room for 141 dots. Cutting
  // first would have ended the text right after the first key, with no second "[redacted]" and no
  // dots.
  EXPECT_EQ(failure_of(probe_responses_endpoint(client, "m")),
            answered("POST /responses", 500) +
                "：Incorrect API key provided: [redacted] (Bearer "
                "[redacted] )" +
                std::string(200 - 59, '.'));
}

}  // namespace
}  // namespace helmwise
