// Through the command layer: a failure's words name the party that failed
// and what the user did. The platform unreachable in three ways at every
// platform command that rejects (the account status shows its cache
// instead), a key-guarded gateway asked without a key, and typing slips in
// the gateway address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/strict_json.h"
#include "support/fake_gateway.h"
#include "support/fake_platform.h"
#include "support/harness_process.h"
#include "support/held_port.h"
#include "support/setup_fixture.h"
#include "support/temp_home.h"
#include "support/tls_server.h"

namespace helmwise {
namespace failure_words {
namespace {

using namespace std::chrono_literals;
using json::Value;

// Picks the answer by its id, so a test may send several requests first and collect the answers
// afterwards in the order it wants to check them.
Value answer(test::HarnessProcess& h, int id) {
  return h.wait_for(test::HarnessProcess::answer_to(id), 30s);
}

// A loopback port that refuses every connection: bound, never listening,
// and kept so while it lives.
struct RefusingPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  // The zeroed address leaves sin_port at 0, which asks the kernel for a free port; getsockname
  // then reads back the one it chose. If either call fails, port stays 0, and the test asserts
  // that it is not. A connection to a TCP port that is bound but not listening is refused.
  RefusingPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  // Closing the socket gives the port back, so the object has to outlive every request that is
  // meant to be refused.
  ~RefusingPort() { ::close(fd); }
};

// A loopback port that takes connections (the kernel's backlog) and never
// answers.
struct SilentPort {
  std::unique_ptr<test::HeldPort> held;
  std::uint16_t port = 0;
  SilentPort() {
    RefusingPort probe;  // a free port, handed over
    port = probe.port;
    ::close(probe.fd);
    // The descriptor is already closed and its number may be reused by the next socket opened.
    // With -1 the destructor of probe closes nothing, where the old number could close the socket
    // that holds the port.
    probe.fd = -1;
    held = std::make_unique<test::HeldPort>(port);
  }
};

// One command with the stage its error must report. The two differ for some commands:
// platform_list_plans and platform_upgrade_plan both report platform_plans.
struct PlatformCall {
  const char* cmd;
  const char* stage;
  Value args;
};

// The login call must stay first, because the test below takes entry 0 for the arguments of its
// real login.
std::vector<PlatformCall> platform_calls() {
  const Value login = {{"request", {{"email", "a@b.c"}, {"password", "password1"}}}};
  const Value reg = {{"request", {{"email", "a@b.c"}, {"name", "N"}, {"password", "password1"}}}};
  return {
      {"platform_login", "platform_login", login},
      {"platform_register", "platform_register", reg},
      {"platform_list_plans", "platform_plans", Value::object()},
      {"platform_upgrade_plan", "platform_plans", {{"plan", "pro"}}},
      {"platform_create_payment", "platform_payment", {{"amountCents", 100}}},
      {"platform_query_payment", "platform_payment", {{"outTradeNo", "T1"}}},
  };
}

TEST(FailureWords, PlatformNetworkFailuresNameThePlatform) {
  test::TempHome home;
  {
    // Logged in first, so that the commands for the account reach the
    // network too.
    test::FakePlatform platform;
    platform.script_json(
        "POST", "/api/v1/users/login", 200,
        R"({"user":{"id":"u1","email":"a@b.c","name":"A"},"token":{"token":"t"}})");
    platform.script_json("GET", "/api/v1/users/me", 200, R"({"id":"u1","email":"a@b.c"})");
    home.set_env("HELMWISE_PLATFORM_API_BASE", platform.base());
    // This process and the fake platform both end with the block. The login carries over to the
    // later processes through the shared home.
    test::HarnessProcess h(HELMWISE_HARNESS);
    h.send(1, "platform_login", platform_calls()[0].args);
    ASSERT_EQ(answer(h, 1)["ok"], true);
  }

  RefusingPort refused;
  SilentPort silent;
  test::TlsServer untrusted(home.root() / "tls");
  untrusted.start();
  // The codes are the same ROUTER_ ones a gateway failure has, so the title and message are what
  // must name the platform as the party that failed.
  struct Peer {
    const char* name;
    std::string base;
    const char* code;
    const char* title;
    const char* message;
  } peers[] = {
      {"refused port", "http://127.0.0.1:" + std::to_string(refused.port),
       "ROUTER_CONNECTION_REFUSED", "无法连接平台服务",
       "请检查网络或代理设置后重试；如仍失败，平台服务可能暂时不可用。"},
      {"silent port", "http://127.0.0.1:" + std::to_string(silent.port), "ROUTER_TIMEOUT",
       "平台服务响应超时", "平台暂时没有响应，请稍后重试。"},
      {"untrusted certificate", untrusted.url(""), "ROUTER_TLS_FAILED", "无法安全连接平台服务",
       "请检查系统时间或企业 CA 设置后重试。"},
  };
  ASSERT_NE(refused.port, 0);
  ASSERT_TRUE(silent.held->held);

  for (const Peer& peer : peers) {
    SCOPED_TRACE(peer.name);
    // Started after the address is set, once per peer, so each process works with its own base and
    // the request ids can begin at 1 again.
    home.set_env("HELMWISE_PLATFORM_API_BASE", peer.base);
    // Short limits, so that the silent port is given up on at once.
    test::HarnessProcess h(HELMWISE_HARNESS, {"--http-limits", "500", "1000"});
    const std::vector<PlatformCall> calls = platform_calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(calls[i].cmd);
      // One at a time: logging in and registering share the gate.
      h.send(static_cast<int>(i + 1), calls[i].cmd, calls[i].args);
      const Value a = answer(h, static_cast<int>(i + 1));
      // Stops the test here, since an answer that succeeded has no error record for the checks
      // below to read.
      ASSERT_EQ(a["ok"], false) << a.dump();
      const Value& e = a["error"];
      EXPECT_EQ(e["stage"], calls[i].stage);
      EXPECT_EQ(e["code"], peer.code) << e.dump();
      EXPECT_EQ(e["title"], peer.title) << e.dump();
      EXPECT_EQ(e["message"], peer.message) << e.dump();
      // The technical detail must name the platform too, not only the words shown to the user.
      EXPECT_NE(e["technical"]["detail"].get<std::string>().find("平台"), std::string::npos);
    }
  }
}

// useSavedKey is false so that an empty key really means no key, not a request to use a stored
// one.
Value probe(const std::string& gateway, const std::string& key) {
  return {{"request", {{"gateway", gateway}, {"key", key}, {"useSavedKey", false}}}};
}

TEST(FailureWords, NoKeySentIsAskedForNotCalledWrong) {
  test::SetupScene scene("sk-right");
  const test::FakeGateway& gw = scene.gateway;
  test::HarnessProcess h(HELMWISE_HARNESS);

  h.send(1, "discover_models", probe(gw.origin(), ""));
  // Sets noAuth with an empty key against a gateway that does demand one, so the run itself has to
  // find out that a key is needed.
  Value options = {{"options",
                    {{"gateway", gw.origin()},
                     {"model", "m-1"},
                     {"key", ""},
                     {"noAuth", true},
                     {"installChatgpt", true}}}};
  h.send(2, "start_setup", options);
  h.send(3, "discover_models", probe(gw.origin(), "sk-wrong"));

  const Value none = answer(h, 1)["error"];
  EXPECT_EQ(none["code"], "ROUTER_AUTH_FAILED");
  EXPECT_EQ(none["title"], "需要访问密钥");
  EXPECT_EQ(none["message"], "服务可以连接，但需要访问密钥，请填写后重试。");

  const Value run = answer(h, 2);
  // A setup run that fails is still an answered command: ok is true and the failure sits in
  // value.error. The model search reports its failure in the answer's own error.
  ASSERT_EQ(run["ok"], true) << run.dump();
  const Value& run_error = run["value"]["error"];
  EXPECT_EQ(run_error["code"], "ROUTER_AUTH_FAILED") << run_error.dump();
  EXPECT_EQ(run_error["title"], "需要访问密钥");

  // A key that was sent and refused is still a wrong key.
  const Value wrong = answer(h, 3)["error"];
  // The code is the same as for a missing key; only the title separates the two cases.
  EXPECT_EQ(wrong["code"], "ROUTER_AUTH_FAILED");
  EXPECT_EQ(wrong["title"], "访问密钥无效");
}

TEST(FailureWords, AddressSlipsNameTheCharacterAndItsPlace) {
  test::TempHome home;
  test::FakeGateway gw;
  gw.on_models(test::json(200, test::models_list({"m-1"})));
  const std::string origin = gw.origin();  // "http://127.0.0.1:PORT"
  // Searches from the end because the scheme has a colon as well.
  const std::string port = origin.substr(origin.rfind(':') + 1);
  const auto slip = [](std::size_t place, const std::string& what) {
    return "服务地址第 " + std::to_string(place) + " 个字符是" + what +
           "，地址中不能包含它，请删除或改为半角字符。";
  };
  const struct {
    std::string typed;
    std::string message;
  } slips[] = {
      {origin + "/v1 abc", slip(origin.size() + 4, "空格")},
      {"http://127.0.0.1\uff1a" + port + "/v1", slip(17, "全角“：”")},
      {"http://127.0.0.1: " + port, slip(18, "空格")},
  };

  test::HarnessProcess h(HELMWISE_HARNESS);
  for (std::size_t i = 0; i < std::size(slips); ++i) {
    h.send(static_cast<int>(i + 1), "discover_models", probe(slips[i].typed, ""));
  }
  for (std::size_t i = 0; i < std::size(slips); ++i) {
    SCOPED_TRACE(slips[i].typed);
    const Value e = answer(h, static_cast<int>(i + 1))["error"];
    EXPECT_EQ(e["code"], "ROUTER_URL_INVALID") << e.dump();
    EXPECT_EQ(e["title"], "服务地址格式不正确");
    EXPECT_EQ(e["message"], slips[i].message);
    EXPECT_EQ(e["technical"]["detail"], "Router URL 格式不正确：" + slips[i].message);
  }
  // Read after all the answers are in, so a request made for any of the slips would already be
  // counted.
  EXPECT_EQ(gw.request_count(), 0u) << "a slip is refused before any request";
}

}  // namespace
}  // namespace failure_words
}  // namespace helmwise
