/*
 * Runs the connectivity check against a scripted loopback server and compares verdicts, wording
 * and the JSON record. The fixture's helper installs one reply per endpoint and then asks for the
 * combined report; two tests probe a single address directly instead. The rule under test is that
 * an HTTP answer of whatever status means reachable, unless an error body carries the region
 * marker. A proxy set through the environment shows which requests leave the loopback route, and
 * stalled or cut replies stand for a dead network.
 */
#include "codex_account/connectivity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fixed_clock.h"
#include "support/loopback_server.h"
#include "support/recording_proxy.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// 1,769,846,400 s after the epoch is 2026-01-31T08:00:00Z, the `checkedAt` the tests expect; a
// running clock would make the record differ on each run.
const test::FixedClock kProbeClock(1'769'846'400s);

class ConnectivityTest : public ::testing::Test {
 protected:
  // Installs both replies before the check runs, then passes addresses in an untidy form on
  // purpose: three trailing slashes on the base and a blank on either side of the token address. A
  // check that stopped tidying its input would ask for other paths and miss the routes set here.
  Result<CodexConnectivityReport> check(const test::Reply& usage, const test::Reply& token) {
    server_.on("GET", "/api/wham/usage", usage);
    server_.on("POST", "/oauth/token", token);
    return check_codex_endpoints(server_.url() + "/api///", " " + server_.url() + "/oauth/token ",
                                 kProbeClock);
  }

  test::TempHome home_;
  test::LoopbackServer server_;
};

TEST_F(ConnectivityTest, JudgesBothEndpointsTogether) {
  const std::string geo = R"({"error":{"code":"unsupported_country_region_territory"}})";
  struct Case {
    test::Reply usage, token;
    std::string overall, message, usage_state, usage_detail;
  };
  // The pairs cover the verdicts: two answers give ok even at 401 and 400, one silent endpoint
  // gives partial, two silent ones give blocked. A region refusal on the usage side alone is
  // enough for blocked, although the token side answers 200.
  const Case cases[] = {
      {test::json(401, "{}"), test::json(400, "{}"), "ok", "可以正常连接 Codex 服务", "ok",
       "服务可达（HTTP 401）"},
      {test::json(403, geo), test::json(200, "{}"), "blocked",
       "当前网络被 Codex 服务地区限制，请切换到可用的代理网络后重新检测", "geo_blocked",
       "服务返回地区限制（HTTP 403），当前网络地区不可用"},
      // Only an error answer is read; the marker in a 200 body is not seen.
      {test::json(200, geo), test::json(404, "{}"), "ok", "可以正常连接 Codex 服务", "ok",
       "服务可达（HTTP 200）"},
      {test::json(500, "{}"), test::Reply().cut(), "partial",
       "部分 Codex 服务不可达，导入可能失败，请检查网络或代理设置", "ok", "服务可达（HTTP 500）"},
      {test::Reply().cut(), test::Reply().cut(), "blocked",
       "无法连接 Codex 服务，请检查网络连接或代理设置后重新检测", "unreachable", "无法连接："},
  };
  for (const Case& c : cases) {
    auto r = check(c.usage, c.token);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->overall, c.overall);
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->usageEndpoint.state, c.usage_state);
    // Only the beginning is compared because the text after "无法连接：" depends on how the connection
    // failed.
    EXPECT_THAT(r->usageEndpoint.detail, StartsWith(c.usage_detail));
    // A status is present whenever a reply came in, so a region block still carries its 403; only
    // an unreachable endpoint has none.
    EXPECT_EQ(r->usageEndpoint.httpCode.has_value(), c.usage_state != "unreachable");
    EXPECT_EQ(r->checkedAt, "2026-01-31T08:00:00Z");
  }

  // The record, every key in order; the base lost its trailing slashes.
  auto r = check(test::json(200, "{}"), test::json(401, "{}"));
  ASSERT_TRUE(r.ok());
  auto v = to_json_value(*r);
  // Latency is real elapsed time and not taken from the fixed clock, so both values are set to 0
  // before the exact text is compared.
  v["usageEndpoint"]["latencyMs"] = 0;
  v["authEndpoint"]["latencyMs"] = 0;
  EXPECT_EQ(v.dump(), R"({"schemaVersion":1,"checkedAt":"2026-01-31T08:00:00Z","overall":"ok",)"
                      R"("message":"可以正常连接 Codex 服务","usageEndpoint":{"label":"用量接口",)"
                      R"("host":"127.0.0.1","state":"ok","httpCode":200,"latencyMs":0,)"
                      R"("detail":"服务可达（HTTP 200）"},"authEndpoint":{"label":"登录刷新",)"
                      R"("host":"127.0.0.1","state":"ok","httpCode":401,"latencyMs":0,)"
                      R"("detail":"服务可达（HTTP 401）"}})");
}

TEST_F(ConnectivityTest, SendsNoCredentials) {
  ASSERT_TRUE(check(test::json(200, "{}"), test::json(200, "{}")).ok());
  for (const auto& sent : server_.requests()) {
    test::Headers headers;
    for (const auto& h : sent.headers) {
      // Host carries the server's port, which differs between runs, and Content-Length only
      // follows from the body; the rest must match exactly and in order, so an added Authorization
      // or Cookie header fails the test.
      if (h.first != "Host" && h.first != "Content-Length") headers.push_back(h);
    }
    if (sent.method == "POST") {
      EXPECT_EQ(sent.body, "{}");
      EXPECT_THAT(headers, ElementsAre(testing::Pair("Content-Type", "application/json"),
                                       testing::Pair("Accept", "application/json"),
                                       testing::Pair("User-Agent", "codex_cli_rs/0.9.16")));
    } else {
      // The path also proves the tidying: "/api///" joined with the usage path must not leave
      // doubled slashes.
      EXPECT_EQ(sent.request_line(), "GET /api/wham/usage HTTP/1.1");
      EXPECT_THAT(headers, ElementsAre(testing::Pair("Accept", "application/json"),
                                       testing::Pair("User-Agent", "codex_cli_rs/0.9.16")));
    }
  }
}

TEST_F(ConnectivityTest, LoopbackGoesDirectOthersThroughTheProxy) {
  test::RecordingProxy proxy;
  // Set before the first probe, so that a loopback request which wrongly obeyed the variable would
  // show up in the proxy's record.
  home_.set_env("ALL_PROXY", proxy.url());
  server_.on("POST", "/oauth/token", test::json(400, "{}"));
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    auto probe = probe_codex_endpoint(
        kRefreshProbeLabel,
        "http://" + host + ":" + std::to_string(server_.port()) + "/oauth/token", true);
    // The server answers 400 here, which still counts as reachable.
    EXPECT_EQ(probe.state, "ok") << host << ": " << probe.detail;
    EXPECT_EQ(probe.host, host);
  }
  EXPECT_THAT(proxy.request_lines(), IsEmpty());

  // The recording proxy refuses hosts that are not loopback with 403: an
  // answer, so the endpoint counts as reachable through it.
  auto probe =
      probe_codex_endpoint(kUsageProbeLabel, "http://codex.example.invalid/wham/usage", false);
  // With false as the last argument the probe sends a GET, as the recorded line below shows. The
  // host in the result is the one from the address, not the proxy's.
  EXPECT_EQ(probe.state, "ok") << probe.detail;
  EXPECT_EQ(probe.host, "codex.example.invalid");
  EXPECT_THAT(proxy.request_lines(),
              ElementsAre("GET http://codex.example.invalid/wham/usage HTTP/1.1"));
}

TEST_F(ConnectivityTest, AStalledEndpointIsUnreachableWithinTheBound) {
  test::RecordingProxy proxy;
  // Nothing here needs the proxy; it is set so that the empty record at the end shows the combined
  // check going direct to loopback addresses too.
  home_.set_env("ALL_PROXY", proxy.url());
  auto r = check(test::json(200, "{}"), test::Reply().stall());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->overall, "partial");
  EXPECT_EQ(r->authEndpoint.state, "unreachable");
  EXPECT_EQ(r->authEndpoint.httpCode, std::nullopt);
  EXPECT_EQ(r->authEndpoint.detail, "连接超时，网络不可达或被拦截");
  // The read time-out of 4 s ends it, not the server's 30 s of silence.
  EXPECT_GE(r->authEndpoint.latencyMs, 3900u);
  // The upper bound leaves a slow machine plenty of slack above 4 s and still lies well below the
  // server's 30 s.
  EXPECT_LT(r->authEndpoint.latencyMs, 15000u);
  EXPECT_THAT(proxy.request_lines(), IsEmpty());
}

// An error answer is read to its 8,193rd byte for the region marker, and no
// further: the rest is never waited for.
TEST_F(ConnectivityTest, AnErrorBodyIsReadToIts8193rdByte) {
  const std::string marker = "unsupported_country_region_territory";
  // Pads with blanks so that the marker's last byte is byte number `end`, counted from 1. The
  // marker has 36 bytes, so 8193 gives 8,157 blanks before it. Such a body is not JSON, which
  // means the marker has to be found as plain text.
  auto ending_at = [&](std::size_t end) { return std::string(end - marker.size(), ' ') + marker; };
  // The first reply promises 9,000 bytes but stalls after 8,193, so a reader wanting one more
  // would run into the time-out. In the second the read ends one letter short of the full marker,
  // and the 403 counts as an ordinary answer.
  const struct {
    const char* name;
    test::Reply usage;
    std::string state;
  } cases[] = {
      {"marker in the last byte read, then silence",
       test::Reply().head(403, {{"Content-Length", "9000"}}).raw(ending_at(8193)).stall(),
       "geo_blocked"},
      {"marker one byte further", test::json(403, ending_at(8194)), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.usage, test::json(401, "{}"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->usageEndpoint.state, c.state);
    EXPECT_EQ(r->usageEndpoint.httpCode, 403);
  }
}

TEST(ConnectivityProbe, AnAddressThatDoesNotParse) {
  test::TempHome home;
  auto probe = probe_codex_endpoint(kUsageProbeLabel, "not a url", false);
  // No host can be taken from such text, so the field is empty rather than absent, and the probe
  // reports a state instead of failing.
  EXPECT_EQ(probe.host, "");
  EXPECT_EQ(probe.state, "unreachable");
  EXPECT_EQ(probe.httpCode, std::nullopt);
  EXPECT_THAT(probe.detail, StartsWith("无法连接："));

  EXPECT_EQ(to_json_value(probe_task_failed_result(kRefreshProbeLabel)).dump(),
            R"({"label":"登录刷新","host":"","state":"unreachable","httpCode":null,)"
            R"("latencyMs":0,"detail":"检测任务异常结束"})");
}

}  // namespace
}  // namespace helmwise
