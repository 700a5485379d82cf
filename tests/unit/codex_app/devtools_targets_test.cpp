/*
 * Covers the way from a debug port to a list of Codex pages: the loopback rule for socket
 * addresses, the page rule that builds on it, the reader for the JSON list, one fetch over HTTP,
 * and the wait that repeats the fetch until a page appears or 45 s have passed. The rule and
 * reader tests work on plain values, while the fetch and wait tests talk to a loopback server or
 * to a port with no listener. In the wait tests a SteppingClock replaces real time, and some
 * server handlers read the same clock to decide what to answer.
 */
#include "codex_app/devtools_targets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codex_app/failure_texts.h"
#include "support/loopback_server.h"

namespace helmwise {
namespace {

using namespace std::chrono_literals;

// Appears only inside addresses and as the expected port; no test connects to it. Tests that fetch
// use the port their server was given.
constexpr std::uint16_t kPort = 9335;
// Mixes lower and upper case hex digits, so a rule that took only one of them would reject the
// plainest address.
constexpr const char* kPageId = "0123456789abcdef0123456789ABCDEF";

// Builds the address form the loopback rule accepts, provided the rule is asked about the same
// port.
std::string page_address(std::uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/" + kPageId;
}

// The values are pasted in unescaped, so they must not contain quotes or backslashes. An empty
// `ws` leaves the key out altogether, which is different from sending null. The description and id
// keys are there for the reader to ignore.
std::string target_json(const std::string& type, const std::string& url,
                        const std::optional<std::string>& ws) {
  std::string out = R"({"description":"","id":"x","type":")" + type + R"(","url":")" + url + "\"";
  if (ws) out += R"(,"webSocketDebuggerUrl":")" + *ws + "\"";
  return out + "}";
}

// Steady time moves only when the code under test sleeps, so a 45 s wait
// runs in the time its requests take.
class SteppingClock final : public os::Clock {
 public:
  // Wall time and steady time are both the epoch plus the total slept, so they advance together
  // and only differences between readings mean anything.
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(elapsed());
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(elapsed());
  }
  // Returns at once after recording the duration and adding it to the elapsed time. It is const to
  // match os::Clock, which is why the members it changes are mutable.
  void sleep_for(std::chrono::nanoseconds d) const override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
    }
    elapsed_ns_ += d.count();
  }
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(elapsed_ns_.load()); }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  // Atomic because server handlers read elapsed() while the code under test is using the clock;
  // the mutex guards only the list of sleeps.
  mutable std::atomic<std::int64_t> elapsed_ns_{0};
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

// A port with nothing listening: bound once by a listener that is gone.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  {
    test::LoopbackServer server;
    port = server.port();
  }
  return port;
}

// ---- the loopback rule and the page rule ------------------------------------

TEST(DevtoolsTargets, LoopbackRule) {
  const std::string id = kPageId;
  struct Case {
    std::string address;
    std::uint16_t port;
    bool passes;
  };
  const std::string p = std::to_string(kPort);
  const std::vector<Case> cases = {
      {page_address(kPort), kPort, true},
      {"ws://localhost:" + p + "/devtools/page/" + id, kPort, true},
      {"ws://[::1]:" + p + "/devtools/page/" + id, kPort, true},
      {"WS://LOCALHOST:" + p + "/devtools/page/" + id, kPort, true},  // normalised
      {"ws://127.0.0.1:" + p + "/devtools/page/a-b.c_d", kPort, true},
      {"ws://127.0.0.1:" + p + "/devtools/page/" + std::string(200, 'a'), kPort, true},
      // No port means 80, which only an expected port of 80 accepts.
      {"ws://127.0.0.1/devtools/page/" + id, kPort, false},
      {"ws://127.0.0.1/devtools/page/" + id, 80, true},
      {"ws://127.0.0.1:80/devtools/page/" + id, 80, true},
      {"wss://127.0.0.1:" + p + "/devtools/page/" + id, kPort, false},
      {"http://127.0.0.1:" + p + "/devtools/page/" + id, kPort, false},
      {"ws://127.0.0.1:9336/devtools/page/" + id, kPort, false},
      {"ws://127.0.0.2:" + p + "/devtools/page/" + id, kPort, false},
      {"ws://example.com:" + p + "/devtools/page/" + id, kPort, false},
      {"ws://0.0.0.0:" + p + "/devtools/page/" + id, kPort, false},
      {"ws://[::ffff:127.0.0.1]:" + p + "/devtools/page/" + id, kPort, false},
      {"ws://user@127.0.0.1:" + p + "/devtools/page/" + id, kPort, false},
      {"ws://:pw@127.0.0.1:" + p + "/devtools/page/" + id, kPort, false},
      {page_address(kPort) + "?x=1", kPort, false},
      {page_address(kPort) + "?", kPort, false},
      {page_address(kPort) + "#top", kPort, false},
      {"ws://127.0.0.1:" + p + "/devtools/browser/" + id, kPort, false},
      {"ws://127.0.0.1:" + p + "/json/list", kPort, false},
      {"ws://127.0.0.1:" + p + "/devtools/page/", kPort, false},
      {"ws://127.0.0.1:" + p + "/devtools/page", kPort, false},
      {"ws://127.0.0.1:" + p + "/devtools/page/" + std::string(201, 'a'), kPort, false},
      {"ws://127.0.0.1:" + p + "/devtools/page/ab%2Fcd", kPort, false},
      {"ws://127.0.0.1:" + p + "/devtools/page/ab/cd", kPort, false},
      {"ws://127.0.0.1:" + p + "/devtools/page/ab cd", kPort, false},
      {"/devtools/page/" + id, kPort, false},  // not absolute
      {"", kPort, false},
  };
  for (const Case& c : cases) {
    // EXPECT keeps the loop going, so one run reports every address that breaks the rule.
    EXPECT_EQ(is_loopback_devtools_url(c.address, c.port), c.passes)
        << c.address << " for port " << c.port;
  }
}

TEST(DevtoolsTargets, PageRuleKeepsOnlyCodexPagesInOrder) {
  const std::string ws = page_address(kPort);
  // Each target between the first and the last breaks a single rule: its type, its URL scheme, a
  // missing socket address or the wrong port. "Page" shows that the type is compared with case.
  const std::vector<CdpTarget> given = {
      {"page", "app://-/index.html", ws},
      {"service_worker", "app://-/sw.js", ws},
      {"iframe", "app://-/frame.html", ws},
      {"background_page", "app://-/bg.html", ws},
      {"page", "https://example.com/", ws},
      {"page", "file:///C:/index.html", ws},
      {"Page", "app://-/index.html", ws},
      {"page", "app://-/no-socket.html", ""},
      {"page", "app://-/elsewhere.html", "ws://127.0.0.1:9336/devtools/page/abc"},
      {"page", "app://-/second.html", "ws://localhost:9335/devtools/page/B"},
  };
  const std::vector<CdpTarget> kept = select_page_targets(given, kPort);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], given[0]);
  // Compares the whole target, so the localhost address must come through as given and not be
  // rewritten to 127.0.0.1.
  EXPECT_EQ(kept[1], given[9]);
}

// ---- reading the list ---------------------------------------------------------

TEST(DevtoolsTargets, ReadsTargetsInOrderIgnoringOtherKeys) {
  const std::string body = "[" + target_json("page", "app://-/a", page_address(kPort)) + "," +
                           target_json("other", "about:blank", std::nullopt) + "]";
  auto list = read_cdp_target_list(body);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (CdpTarget{"page", "app://-/a", page_address(kPort)}));
  // A missing webSocketDebuggerUrl is read as an empty string, which the page rule later drops; it
  // is not an error.
  EXPECT_EQ((*list)[1], (CdpTarget{"other", "about:blank", ""}));

  // An empty list is a success, and whitespace inside and around it is accepted.
  auto empty = read_cdp_target_list(" [ ] ");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(DevtoolsTargets, ReaderErrorsFailTheWholeList) {
  const std::string good = target_json("page", "app://-/a", page_address(kPort));
  struct Case {
    std::string body;
    std::string names;  // part of the reader's message
  };
  // A good entry in front must not rescue a list with a bad one. The cases cover missing, repeated
  // and wrongly typed keys, an object in place of the list, an unclosed list, an empty body and
  // text after the end. A null webSocketDebuggerUrl is an error although an absent one is allowed.
  const std::vector<Case> cases = {
      {"[" + good + R"(,{"type":"page"}])", "`url`"},
      {"[" + good + R"(,{"url":"app://-/b"}])", "`type`"},
      {R"([{"type":"page","url":"app://x","url":"app://y"}])", "url"},
      {R"([{"type":"page","url":7}])", "integer `7`"},
      {R"([{"type":"page","url":"app://x","webSocketDebuggerUrl":null}])", "null"},
      {R"([{"type":["page"],"url":"app://x"}])", "sequence"},
      {R"({"type":"page","url":"app://x"})", "map"},
      {"[" + good + "", "line 1"},
      {"", "line 1"},
      {"[" + good + "] x", "line 1"},
  };
  for (const Case& c : cases) {
    auto list = read_cdp_target_list(c.body);
    ASSERT_FALSE(list) << c.body;
    EXPECT_NE(list.error().find(c.names), std::string::npos) << c.body << "\n" << list.error();
  }
}

// ---- fetching from the endpoint -------------------------------------------------

TEST(DevtoolsTargets, FetchKeepsCodexPagesFromTheReply) {
  test::LoopbackServer server;
  const std::uint16_t port = server.port();
  // The addresses must carry the server's own port, because the page rule compares them with the
  // port being fetched.
  const std::string ws = page_address(port);
  // The two entries to be dropped stand between the two pages, so the checks below show both the
  // filtering and the kept order.
  const std::string body = "[" + target_json("page", "app://-/first", ws) + "," +
                           target_json("service_worker", "app://-/sw", ws) + "," +
                           target_json("page", "app://-/no-socket", std::nullopt) + "," +
                           target_json("page", "app://-/second", ws) + "]";
  server.on("GET", "/json/list", test::json(200, body));

  auto targets = fetch_debug_targets(port);
  ASSERT_TRUE(targets) << targets.error();
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ((*targets)[0].url, "app://-/first");
  EXPECT_EQ((*targets)[1].url, "app://-/second");

  // One fetch makes one request; repeating it is left to the wait.
  ASSERT_EQ(server.request_count(), 1u);
  const test::RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.request_line(), "GET /json/list HTTP/1.1");
  EXPECT_EQ(request.header("Host").value_or(""), "127.0.0.1:" + std::to_string(port));
}

// A proxy from the environment would route loopback traffic away from the
// endpoint whose owner was checked; the request must go direct.
TEST(DevtoolsTargets, FetchIgnoresProxiesFromTheEnvironment) {
  // Answers 502, so a request sent through the proxy would fail the fetch as well as raise the
  // proxy's count.
  test::LoopbackServer proxy([](const test::RecordedRequest&) { return test::text(502, "proxy"); });
  test::LoopbackServer server;
  server.on("GET", "/json/list", test::json(200, "[]"));
  const std::string proxy_url = proxy.url();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, proxy_url.c_str(), 1);
  }
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto targets = fetch_debug_targets(server.port());
  // Cleared before the first ASSERT, which would return from the test and leave the variables set
  // for later tests in this process.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);

  ASSERT_TRUE(targets) << targets.error();
  EXPECT_TRUE(targets->empty());
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(server.request_count(), 1u);
}

// Two texts separate the causes: "unavailable" when no complete successful reply arrived, "read
// failed" when one did but its body is not a valid target list.
TEST(DevtoolsTargets, FetchFailures) {
  const std::string unavailable = kDebugPortUnavailable;
  const std::string unreadable = kDebugTargetsReadFailed;

  auto refused = fetch_debug_targets(closed_port());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(unavailable)) << refused.error();
  EXPECT_GT(refused.error().size(), unavailable.size());

  test::LoopbackServer server;
  const std::uint16_t port = server.port();

  // The steps from here on share one server and give the same route a new answer each time.
  server.on("GET", "/json/list", test::text(500, "busy"));
  auto status = fetch_debug_targets(port);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with(unavailable)) << status.error();
  EXPECT_NE(status.error().find("500"), std::string::npos) << status.error();

  // Silence after the head: the 2 s read limit ends it.
  server.on("GET", "/json/list", test::Reply().head(200, {{"Content-Length", "10"}}).stall(10s));
  auto silent = fetch_debug_targets(port);
  // The head promises 10 bytes and the stall lasts 10 s, well beyond the limit, so the client is
  // the one to give up. A 200 status does not help: a body that never arrives counts as
  // unavailable, not as unreadable.
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().starts_with(unavailable)) << silent.error();

  server.on("GET", "/json/list",
            test::json(200, "[" + target_json("page", "app://-/a", page_address(port)) +
                                R"(,{"type":"page"}])"));
  // The first entry is a valid page, yet the fetch must return the reader's error instead of that
  // page.
  auto missing_url = fetch_debug_targets(port);
  ASSERT_FALSE(missing_url);
  EXPECT_TRUE(missing_url.error().starts_with(unreadable)) << missing_url.error();
  EXPECT_NE(missing_url.error().find("`url`"), std::string::npos) << missing_url.error();

  server.on("GET", "/json/list", test::text(200, "<html>"));
  auto not_json = fetch_debug_targets(port);
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with(unreadable)) << not_json.error();
}

// ---- waiting for the pages ------------------------------------------------------

// Attempts at 0, 0.4, ... 44.8 s, then the deadline.
void expect_full_wait(const SteppingClock& clock) {
  // The clock moves in whole 400 ms steps: 112 sleeps make 44.8 s and 113 make 45.2 s. The last
  // sleep therefore runs past the deadline and is not shortened to fit it.
  EXPECT_GE(clock.elapsed(), 45s);
  EXPECT_LT(clock.elapsed(), 45s + 400ms);
  for (auto sleep : clock.sleeps()) EXPECT_EQ(sleep, 400ms);
}

TEST(DevtoolsTargets, WaitReturnsAPageListedOnlyAfterSomeAttempts) {
  SteppingClock clock;
  test::LoopbackServer server;
  const std::uint16_t port = server.port();
  const std::string listed =
      "[" + target_json("page", "app://-/index.html", page_address(port)) + "]";
  server.on("GET", "/json/list", [&](const test::RecordedRequest&) {
    // The clock is captured by reference, so the wait's own sleeps decide when the page appears.
    if (clock.elapsed() < 10s) return test::json(200, "[]");
    return test::json(200, listed);
  });

  auto targets = wait_for_codex_page_targets(port, clock);
  ASSERT_TRUE(targets) << targets.error();
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0].url, "app://-/index.html");
  // The first attempt at or past 10 s found it.
  EXPECT_GE(clock.elapsed(), 10s);
  EXPECT_LT(clock.elapsed(), 10s + 400ms);
  // Attempt n falls at (n - 1) x 0.4 s, so the 26th, at 25 x 0.4 = 10.0 s, is the first to be
  // given the page.
  EXPECT_EQ(server.request_count(), 26u);
}

TEST(DevtoolsTargets, WaitAsksAtOnceAndReturnsThePagesOfTheFirstReply) {
  SteppingClock clock;
  test::LoopbackServer server;
  const std::uint16_t port = server.port();
  server.on("GET", "/json/list",
            test::json(200, "[" + target_json("page", "app://-/a", page_address(port)) + "]"));
  auto targets = wait_for_codex_page_targets(port, clock);
  ASSERT_TRUE(targets) << targets.error();
  EXPECT_EQ(targets->size(), 1u);
  // No recorded sleep means that the request comes before any pause and that a page found ends the
  // wait immediately.
  EXPECT_TRUE(clock.sleeps().empty());
}

// The error is a fixed prefix followed by the text of the last attempt. Each block uses its own
// clock, so each wait starts again from zero.
TEST(DevtoolsTargets, WaitGivesUpWithTheReasonOfTheLastAttempt) {
  {
    SteppingClock clock;
    test::LoopbackServer server;
    // Targets, but none a Codex page: the same as an empty list.
    server.on(
        "GET", "/json/list",
        test::json(
            200,
            "[" + target_json("page", "https://example.com/", page_address(server.port())) + "]"));
    auto targets = wait_for_codex_page_targets(server.port(), clock);
    ASSERT_FALSE(targets);
    EXPECT_EQ(targets.error(), kCodexPagesNotReached + std::string(kDebugPortWithoutPages));
    // The last attempt before the deadline is at 112 x 0.4 = 44.8 s; with the one at 0 s that
    // makes 113.
    EXPECT_EQ(server.request_count(), 113u);
    expect_full_wait(clock);
  }
  {
    SteppingClock clock;
    auto targets = wait_for_codex_page_targets(closed_port(), clock);
    ASSERT_FALSE(targets);
    const std::string prefix = kCodexPagesNotReached + std::string(kDebugPortUnavailable);
    EXPECT_TRUE(targets.error().starts_with(prefix)) << targets.error();
    EXPECT_GT(targets.error().size(), prefix.size());
    // A refused connection does not cut the wait short; it is retried at the same pace as an empty
    // list.
    expect_full_wait(clock);
  }
  {
    // Up but empty at first, then failing: the last reason wins.
    SteppingClock clock;
    test::LoopbackServer server;
    const std::uint16_t port = server.port();
    server.on("GET", "/json/list", [&](const test::RecordedRequest&) {
      // Attempts up to 29.6 s see an empty list and those from 30.0 s on see the 503. Had the wait
      // kept its first reason, the error would carry kDebugPortWithoutPages instead.
      if (clock.elapsed() < 30s) return test::json(200, "[]");
      return test::text(503, "gone");
    });
    auto targets = wait_for_codex_page_targets(port, clock);
    ASSERT_FALSE(targets);
    EXPECT_TRUE(
        targets.error().starts_with(kCodexPagesNotReached + std::string(kDebugPortUnavailable)))
        << targets.error();
  }
}

}  // namespace
}  // namespace helmwise
