/*
 * Checks how the platform's base address is chosen and how one request is sent and its outcome
 * reported. The base comes from an environment variable that each test sets, and the sender reads
 * it anew per call, so a test can move from one server to another. Fake platforms, a plain
 * loopback server and recording proxies count what arrives, which lets the tests prove that a
 * refused request did not reach them. Failures come back as a message plus a flag that says
 * whether the login was turned away.
 */
#include "platform_token/platform_api.h"
#include "platform_token/failure_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/fake_platform.h"
#include "support/loopback_server.h"
#include "support/recording_proxy.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using test::FakePlatform;
using test::RecordingProxy;
using test::Reply;
using ::testing::StartsWith;

constexpr const char* kEnv = "HELMWISE_PLATFORM_API_BASE";

// A port nobody listens on: bound once, then released.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which makes bind choose a free one; getsockname then reads back which it
  // was. Once the socket is closed, a connection to that port is refused unless another program
  // has taken it meanwhile.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A JSON object of exactly `size` bytes.
std::string json_of_size(std::size_t size) {
  // The frame takes 8 bytes, 6 before the filler and 2 after it, so a size of 10 holds two x's. A
  // size below 8 would wrap around in the subtraction.
  return R"({"a":")" + std::string(size - 8, 'x') + R"("})";
}

// The method is left at its default, which goes out as GET. The filled token makes this a call
// that carries a secret.
PlatformCall session_get(std::string path, std::string token = "tok") {
  PlatformCall call;
  call.path = std::move(path);
  call.session_token = std::move(token);
  return call;
}

class PlatformRequestTest : public ::testing::Test {
 protected:
  // SetUp runs once both members exist, so the address is known by then. Tests that create a
  // platform per case set the variable again.
  void SetUp() override { home_.set_env(kEnv, platform_.base()); }

  test::TempHome home_;
  FakePlatform platform_;
};

TEST(PlatformApiBase, OverrideIsTrimmedAndLosesTrailingSlashes) {
  // Blanks are trimmed first, then trailing slashes, and the result is not trimmed again. So the
  // value made of blanks and "///" ends up empty and gives the default, as does one that is not
  // UTF-8. The bytes E3 80 80 are an ideographic space and count as blank. The gateway adds "/v1"
  // unless the base already ends in exactly that, so "/V1" gets a second one. A value that is no
  // URL passes here and fails when it is used.
  const std::string fallback(DEFAULT_PLATFORM_API_BASE);
  struct Case {
    std::optional<std::string> env;
    std::string api;
    std::string gateway;
  } cases[] = {
      {std::nullopt, fallback, fallback + "/v1"},
      {"", fallback, fallback + "/v1"},
      {" \t ///\xE3\x80\x80 ", fallback, fallback + "/v1"},
      {"https://bad\xFF.test", fallback, fallback + "/v1"},
      {" \t https://p.test/api///\xE3\x80\x80", "https://p.test/api", "https://p.test/api/v1"},
      // White space that the slashes hid stays.
      {"https://p.test/ /", "https://p.test/ ", "https://p.test/ /v1"},
      {"https://p.test/v1/", "https://p.test/v1", "https://p.test/v1"},
      {"https://p.test/V1", "https://p.test/V1", "https://p.test/V1/v1"},
      {"not a url", "not a url", "not a url/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    test::TempHome home;
    // An empty optional stands for a variable that is not set at all, which must act like an empty
    // one.
    home.set_env(kEnv, c.env);
    EXPECT_EQ(resolve_platform_api_base(), c.api);
    EXPECT_EQ(resolve_platform_gateway_base(), c.gateway);
  }
  // The default has to meet the same form as a cleaned override, because "/v1" is appended
  // straight to it.
  EXPECT_THAT(fallback, StartsWith("https://"));
  EXPECT_FALSE(fallback.ends_with("/"));
}

TEST_F(PlatformRequestTest, SendsTheProceduresHeadersAndACompactSortedBody) {
  platform_.script_json("POST", "/api/v1/plans/upgrade", 200, R"({"ok":true})");
  platform_.script_json("GET", "/api/v1/plans", 200, "[]");

  PlatformCall post;
  post.method = "POST";
  post.path = "/api/v1/plans/upgrade";
  // The token is sent as it stands: the blank after "Bearer" and the two leading ones make the
  // three blanks checked below.
  post.session_token = "  tok en";
  // The keys are given out of order. The body must have them sorted by byte, so "Zed" precedes
  // "amount", with no blanks and with the Chinese character as raw UTF-8 and not as an escape.
  post.body = nlohmann::json{{"plan", "pro"}, {"amount", 5}, {"Zed", "\xE4\xB8\xAD"}};
  auto posted = send_platform_request(post);
  ASSERT_TRUE(posted.ok()) << posted.error().message;
  EXPECT_EQ(*posted, json::Value::parse(R"({"ok":true})"));

  // With no token and no body, the headers for them must be absent, not empty.
  PlatformCall get;
  get.path = "/api/v1/plans";
  ASSERT_TRUE(send_platform_request(get).ok());

  auto seen = platform_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/plans/upgrade");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer   tok en");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, "{\"Zed\":\"\xE4\xB8\xAD\",\"amount\":5,\"plan\":\"pro\"}");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].header("Accept"), "application/json");
  EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[1].body, "");
}

TEST(PlatformRequest, BaseEndingInV1KeepsItInFrontOfThePath) {
  test::TempHome home;
  // Scripted paths are relative to this prefix, while recorded paths include it. That is why the
  // script below names /api/v1/users/me and the last check expects /v1 in front.
  FakePlatform platform("/v1");
  platform.script_json("GET", "/api/v1/users/me", 200, "{}");
  home.set_env(kEnv, platform.base() + "/");
  EXPECT_EQ(resolve_platform_gateway_base(), platform.base());
  ASSERT_TRUE(send_platform_request(session_get("/api/v1/users/me")).ok());
  ASSERT_EQ(platform.request_count(), 1u);
  EXPECT_EQ(platform.requests()[0].path, "/v1/api/v1/users/me");
}

TEST_F(PlatformRequestTest, MapsErrorStatusesToTheirTexts) {
  // An `error` object that closes one byte past the cap is not seen whole.
  auto padded_error = [](std::size_t size) {
    // The head has 14 bytes and the closing brace one, so size - 15 blanks fill the rest. The text
    // itself fits either way; it is the brace that falls outside the cap.
    std::string head = R"({"error":"cut")";
    return head + std::string(size - head.size() - 1, ' ') + "}";
  };
  // A non-empty `error` text wins over the status and is passed on unchanged, blanks included.
  // Otherwise 401 and 409 have texts of their own and other statuses show their number. An error
  // that is empty, not a text or given twice does not count. The flag follows the status, so a 401
  // sets it even when the server supplied the text.
  struct Case {
    int status;
    std::string body;
    std::string message;
    bool unauthorized;
  } cases[] = {
      {401, R"({"error":"账号已停用"})", "账号已停用", true},
      {401, R"({"error":""})", kPlatformWrongLogin, true},
      {401, "<html>denied</html>", kPlatformWrongLogin, true},
      {409, "{}", kPlatformEmailTaken, false},
      {409, R"({"error":"  邮箱已被占用 "})", "  邮箱已被占用 ", false},
      {403, "", kPlatformHttpStatus + std::string("403"), false},
      {500, R"({"message":"boom"})", kPlatformHttpStatus + std::string("500"), false},
      {500, R"({"error":5})", kPlatformHttpStatus + std::string("500"), false},
      {400, R"({"error":"a","error":"b"})", kPlatformHttpStatus + std::string("400"), false},
      {500, padded_error(kPlatformBodyLimit), "cut", false},
      {500, padded_error(kPlatformBodyLimit + 1), kPlatformHttpStatus + std::string("500"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    // This platform hides the fixture's member, so the variable must be pointed at it before the
    // call.
    FakePlatform platform;
    platform.script_json("GET", "/api/v1/usage/me", c.status, c.body);
    home_.set_env(kEnv, platform.base());
    auto result = send_platform_request(session_get("/api/v1/usage/me"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (PlatformRequestError{c.message, c.unauthorized}));
  }
}

TEST_F(PlatformRequestTest, ErrorBodyThatBreaksOffCountsAsEmpty) {
  // The part that arrives is complete JSON, but 200 bytes were promised. The text "partial" must
  // not be shown, and the fixed text for a 401 takes its place.
  platform_.script(
      "GET", "/api/v1/users/me",
      Reply().head(401, {{"Content-Length", "200"}}).raw(R"({"error":"partial"})").cut());
  auto result = send_platform_request(session_get("/api/v1/users/me"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (PlatformRequestError{kPlatformWrongLogin, true}));
}

TEST_F(PlatformRequestTest, SuccessBodiesAreCappedAndMustBeOneJsonDocument) {
  // A body of exactly the limit passes and one byte more is reported as too large, whereas an
  // over-long error body just loses its text. A second document, an empty body and a byte order
  // mark all count as invalid JSON, and a broken connection has its own text.
  struct Case {
    Reply reply;
    std::optional<std::string> failure;  // none: success
  } cases[] = {
      {test::json(200, json_of_size(kPlatformBodyLimit)), std::nullopt},
      {test::json(201, "{}"), std::nullopt},
      {test::json(200, json_of_size(kPlatformBodyLimit + 1)), kPlatformReplyTooLarge},
      {test::json(200, ""), std::string(kPlatformInvalidJson)},
      {test::json(200, "{} {}"), std::string(kPlatformInvalidJson)},
      {test::json(200, "\xEF\xBB\xBF{}"), std::string(kPlatformInvalidJson)},
      {Reply().head(200, {{"Content-Length", "50"}}).raw("{\"a\":").cut(), kPlatformReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.value_or("success"));
    FakePlatform platform;
    platform.script("GET", "/api/v1/referrals/me", c.reply);
    home_.set_env(kEnv, platform.base());
    auto result = send_platform_request(session_get("/api/v1/referrals/me"));
    if (!c.failure) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      ASSERT_FALSE(result.ok());
      // Just the start is compared, since the message may go on with details of the failure.
      EXPECT_THAT(result.error().message, StartsWith(*c.failure));
      EXPECT_FALSE(result.error().unauthorized);
    }
  }
}

TEST(PlatformRequest, TransportFailuresNameTheConnection) {
  test::TempHome home;
  FakePlatform platform;
  // A refused connection, a scheme that is not supported and a base that is no URL must all read
  // as the same kind of failure, with the login flag unset.
  for (std::string base : {"http://127.0.0.1:" + std::to_string(closed_port()),
                           std::string("ftp://127.0.0.1"), std::string("not a url")}) {
    SCOPED_TRACE(base);
    home.set_env(kEnv, base);
    auto result = send_platform_request(session_get("/api/v1/users/me"));
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().message, StartsWith(kPlatformUnreachable));
    EXPECT_FALSE(result.error().unauthorized);
  }

  // A token that would add header lines of its own never leaves.
  home.set_env(kEnv, platform.base());
  // The line break would end the Authorization header and begin another one. The call fails like a
  // lost connection.
  auto injected = send_platform_request(session_get("/api/v1/users/me", "tok\r\nX-Evil: 1"));
  ASSERT_FALSE(injected.ok());
  EXPECT_THAT(injected.error().message, StartsWith(kPlatformUnreachable));
  // The platform is reachable at this point, so a count of zero shows that the token was stopped
  // before sending.
  EXPECT_EQ(platform.request_count(), 0u);
}

TEST(PlatformRequest, SecretsGoOnlyToHttpsOrLoopback) {
  test::TempHome home;
  FakePlatform platform;
  platform.script_json("GET", "/api/v1/users/me", 200, "{}");
  platform.script_json("POST", "/api/v1/users/login", 200, "{}");
  // A proxy on loopback witnesses whatever would have left the machine.
  RecordingProxy proxy;
  // With this set, a request to a remote host would arrive at the proxy, so an unchanged count
  // there shows that nothing went out.
  home.set_env("ALL_PROXY", proxy.url());

  PlatformCall with_token = session_get("/api/v1/users/me");
  PlatformCall with_password;
  with_password.method = "POST";
  with_password.path = "/api/v1/users/login";
  with_password.body = nlohmann::json{{"email", "a@b.c"}, {"password", "hunter22"}};
  // The password is in the body and there is no session token, so the call has to mark the body as
  // secret itself.
  with_password.body_is_secret = true;

  for (const PlatformCall* call : {&with_token, &with_password}) {
    const std::size_t proxied = proxy.request_count();
    // The scheme is recognised in upper case and behind a blank, and an address in a private
    // network gets no exception.
    for (std::string base :
         {"http://platform.example", "HTTP://192.168.1.5:8080/", " http://10.0.0.1 "}) {
      SCOPED_TRACE(call->path + " at " + base);
      home.set_env(kEnv, base);
      auto refused = send_platform_request(*call);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), (PlatformRequestError{std::string(kPlatformInsecureBase), false}));
    }
    EXPECT_EQ(proxy.request_count(), proxied);

    // Loopback may be plain http (here through the loopback proxy).
    SCOPED_TRACE(call->path + " at loopback");
    home.set_env(kEnv, platform.base());
    auto local = send_platform_request(*call);
    EXPECT_TRUE(local.ok()) << local.error().message;
  }
  // One request per call, both to loopback: the platform and the proxy have each seen the same
  // two.
  EXPECT_EQ(platform.request_count(), 2u);
  EXPECT_EQ(proxy.request_count(), 2u);

  // https goes out (here into the proxy's tunnel, which the proxy refuses).
  const std::size_t before = proxy.request_count();
  home.set_env(kEnv, "https://platform.example");
  auto tunnelled = send_platform_request(with_token);
  ASSERT_FALSE(tunnelled.ok());
  EXPECT_THAT(tunnelled.error().message, StartsWith(kPlatformUnreachable));
  ASSERT_EQ(proxy.request_count(), before + 1);
  // The proxy sees just host and port here. The request with the token would have gone inside the
  // tunnel, which was not opened.
  EXPECT_EQ(proxy.request_lines().back(), "CONNECT platform.example:443 HTTP/1.1");

  // A request without a secret may use plain http anywhere.
  home.set_env(kEnv, "http://platform.example");
  PlatformCall plans;
  plans.path = "/api/v1/plans";
  auto open = send_platform_request(plans);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message, kPlatformHttpStatus + std::string("403"));  // the proxy's refusal
  // Plain http through a proxy carries the full address in the request line, and the proxy's own
  // 403 reads like one from the platform.
  EXPECT_EQ(proxy.request_lines().back(), "GET http://platform.example/api/v1/plans HTTP/1.1");
}

TEST_F(PlatformRequestTest, PlainHttpSecretsBypassARemoteProxy) {
  platform_.script_json("GET", "/api/v1/users/me", 200, "{}");
  // A secret over plain http must go straight to loopback. If this proxy were used, the call could
  // not succeed.
  home_.set_env("ALL_PROXY", "http://192.0.2.1:9");  // documentation range: never answers
  auto result = send_platform_request(session_get("/api/v1/users/me"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(platform_.request_count(), 1u);
  // The target is a bare path. A request meant for a proxy would have named the full address.
  EXPECT_EQ(platform_.requests()[0].target, "/api/v1/users/me");
}

TEST_F(PlatformRequestTest, RedirectsAreFollowedOnlyToHttps) {
  // This server accepts anything, so a followed redirect would succeed and be counted.
  test::LoopbackServer elsewhere(
      [](const test::RecordedRequest&) { return test::json(200, "{}"); });
  // Even a redirect from loopback to loopback is refused, because its target is plain http.
  platform_.script("GET", "/api/v1/users/me",
                   test::with_body(302, {{"Location", elsewhere.url() + "/steal"}}, ""));
  auto result = send_platform_request(session_get("/api/v1/users/me", "secret-token"));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message, StartsWith(kPlatformUnreachable));
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(PlatformRequestTest, AllProxyComesFirst) {
  platform_.script_json("GET", "/api/v1/plans", 200, "[]");
  RecordingProxy https_proxy;
  RecordingProxy all_proxy;
  home_.set_env("HTTPS_PROXY", https_proxy.url());
  // Either proxy could pass the request on, so its success alone would not tell which was chosen;
  // the counts do.
  home_.set_env("ALL_PROXY", all_proxy.url());
  PlatformCall plans;
  plans.path = "/api/v1/plans";
  ASSERT_TRUE(send_platform_request(plans).ok());
  EXPECT_EQ(all_proxy.request_count(), 1u);
  EXPECT_EQ(https_proxy.request_count(), 0u);
}

}  // namespace
}  // namespace helmwise
