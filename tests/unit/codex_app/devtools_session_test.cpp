/*
 * Drives a DevTools session against a scripted WebSocket page and checks both what the caller gets
 * back and what goes over the wire. Each inner list given to FakeWebSocketServer is the batch of
 * frames the page sends after one more command arrives, so a test scripts the page first, then
 * opens the session, calls, and closes or aborts. Tests that inspect recorded frames wait for the
 * connection to close first, because frames may still be arriving until then. Failures are
 * compared with the shared failure texts through expect_failure.
 */
#include "codex_app/devtools_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "codex_app/failure_texts.h"
#include "support/fake_websocket_server.h"

namespace helmwise {
namespace {

using Json = nlohmann::json;
using test::FakeWebSocketServer;
using test::ws_binary;
using test::ws_close;
using test::ws_ping;
using test::ws_pong;
using test::ws_text;
using test::WsFrame;

// Short enough that a silent page costs a test little, long enough that a
// loaded machine (or a sanitizer build) still answers every handshake in time.
constexpr std::chrono::milliseconds kTestLimit{2000};

// The id must equal the one given to cdp_session_call, so tests answered by this reply make their
// call with id 10.
const char* const kReply = R"({"id":10,"result":{"result":{"type":"string","value":"ok"}}})";

// A failure text is either exact or, ending in ": ", that prefix followed by
// the library's own (non-empty) message.
void expect_failure(const std::string& actual, const std::string& expected) {
  // Without the size check, size() - 2 would wrap around for a text of fewer than two characters
  // and compare() would throw.
  if (expected.size() >= 2 && expected.compare(expected.size() - 2, 2, ": ") == 0) {
    EXPECT_EQ(actual.substr(0, expected.size()), expected) << actual;
    EXPECT_GT(actual.size(), expected.size()) << actual;
  } else {
    EXPECT_EQ(actual, expected);
  }
}

// Reports a failed open with ADD_FAILURE because the ASSERT macros return without a value, which a
// function returning a session does not allow.
CdpSession open_or_fail(const std::string& url) {
  auto session = open_cdp_session(url, kTestLimit);
  if (!session) ADD_FAILURE() << session.error();
  return std::move(session).value();
}

// CallCase keeps only a pointer into these strings, so they live at namespace scope and outlast
// every case. Neither ends in ": ", so expect_failure compares them in full: the refusal text,
// then the reply's error value as compact JSON.
const std::string kRefusedWithError =
    kThemeCommandRefused + std::string(R"({"code":-32000,"message":"no"})");
const std::string kRefusedWithNull = kThemeCommandRefused + std::string("null");

// One page script with its outcome. Exactly one of expected_reply and expected_failure is set; the
// test chooses its checks by whether expected_reply is null.
struct CallCase {
  const char* name;
  std::vector<WsFrame> page_sends;  // after the command arrives
  const char* expected_reply;       // compact JSON, or nullptr
  const char* expected_failure;     // when expected_reply is nullptr
};

class CallTest : public testing::TestWithParam<CallCase> {};

// The command is the same in every case, so the outcome depends on the scripted frames alone. The
// frames the page received are checked as well, since the caller cannot see from the result how
// the connection was ended.
TEST_P(CallTest, ReadsUntilTheReplyForItsId) {
  const CallCase& c = GetParam();
  // The braces make a list of one batch: all of the case's frames answer the first command.
  FakeWebSocketServer page({c.page_sends});
  CdpSession session = open_or_fail(page.url());

  auto reply = cdp_session_call(session, 10, "Runtime.evaluate", {{"expression", "1+1"}});

  if (c.expected_reply != nullptr) {
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, Json::parse(c.expected_reply));
    // Only the success branch closes. wait_closed() must succeed after a failure too, so a failed
    // call is expected to leave no connection open behind it.
    close_cdp_session(session);
  } else {
    ASSERT_FALSE(reply.ok()) << reply->dump();
    expect_failure(reply.error(), c.expected_failure);
  }
  // A successful call is followed by one empty close frame; a failed one by
  // none (apart from the library answering a close from the page). Pongs
  // are the library's answers to pings.
  ASSERT_TRUE(page.wait_closed());
  std::vector<WsFrame> received = page.received();
  ASSERT_FALSE(received.empty());
  std::vector<WsFrame> closes;
  // Starts at 1 because frame 0 is the command. After it only close (8) and pong (10) frames are
  // allowed, so a second command or a resend would fail here.
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_TRUE(received[i].opcode == 8 || received[i].opcode == 10) << int(received[i].opcode);
    if (received[i].opcode == 8) closes.push_back(received[i]);
  }
  // A scripted close may be answered by the library, so the check for no close frames applies only
  // to scripts without one.
  bool page_closed = false;
  for (const WsFrame& frame : c.page_sends) page_closed = page_closed || frame.opcode == 8;
  if (c.expected_reply != nullptr) {
    ASSERT_EQ(closes.size(), 1u);
    // The close must be the last frame, so a pong sent after it would fail the case.
    EXPECT_EQ(received.back().opcode, 8);
    EXPECT_EQ(closes[0].payload, "");
    // The WebSocket protocol requires a client to mask the frames it sends, the close included.
    EXPECT_TRUE(closes[0].masked);
  } else if (!page_closed) {
    EXPECT_TRUE(closes.empty());
  }
}

// Only the JSON integer 10 counts as the id: -10, "10" and 10.0 do not match, and with nothing
// else to read the call ends as a read failure. An error key decides the outcome even when it is
// null or stands beside a result. Binary frames are skipped even if their content would match,
// while a text frame that is not JSON ends the call although a good reply follows. The last
// argument names each test after its case, so names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, CallTest,
    testing::Values(
        CallCase{"reply_at_once", {ws_text(kReply)}, kReply, nullptr},
        CallCase{"events_before_the_reply",
                 {ws_text(R"({"method":"Runtime.consoleAPICalled","params":{}})"),
                  ws_text(R"({"method":"Page.loadEventFired","params":{"timestamp":1}})"),
                  ws_text(kReply)},
                 kReply,
                 nullptr},
        CallCase{"reply_for_another_id_first",
                 {ws_text(R"({"id":11,"error":{"code":-1,"message":"other"}})"),
                  ws_text(R"({"id":1,"result":{}})"), ws_text(kReply)},
                 kReply,
                 nullptr},
        CallCase{"negative_string_and_array_ids_are_not_it",
                 {ws_text(R"({"id":-10,"error":{}})"), ws_text(R"({"id":"10","error":{}})"),
                  ws_text(R"([{"id":10,"error":{}}])"), ws_text("10"), ws_text(kReply)},
                 kReply,
                 nullptr},
        CallCase{"exception_inside_the_result_is_a_reply",
                 {ws_text(R"({"id":10,"result":{"exceptionDetails":{"text":"boom"}}})")},
                 R"({"id":10,"result":{"exceptionDetails":{"text":"boom"}}})",
                 nullptr},
        CallCase{"binary_ping_and_pong_are_skipped",
                 {ws_binary(R"({"id":10,"error":{"code":1}})"), ws_ping("hi"), ws_pong("x"),
                  ws_text(kReply)},
                 kReply,
                 nullptr},
        CallCase{
            "error_object_wins_over_result",
            {ws_text(R"({"id":10, "result":{"x":1}, "error":{"code":-32000,"message":"no"}})")},
            nullptr,
            kRefusedWithError.c_str()},
        CallCase{"error_null_is_a_refusal",
                 {ws_text(R"({"id":10,"error":null})")},
                 nullptr,
                 kRefusedWithNull.c_str()},
        CallCase{"fractional_id_is_not_recognised",
                 {ws_text(R"({"id":10.0,"result":{}})")},
                 nullptr,
                 kThemeCommandReadFailed},
        CallCase{"close_from_the_page",
                 {ws_text(R"({"method":"Inspector.detached"})"), ws_close(), ws_text(kReply)},
                 nullptr,
                 kThemeCommandReadFailed},
        CallCase{"text_that_is_not_json_ends_the_call",
                 {ws_text("not json"), ws_text(kReply)},
                 nullptr,
                 kThemeCommandParseFailed},
        CallCase{"silence", {}, nullptr, kThemeCommandReadFailed}),
    [](const testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

TEST(DevtoolsSession, CommandIsOneCompactTextMessage) {
  FakeWebSocketServer page({{ws_text(R"({"id":10,"result":{}})")}});
  CdpSession session = open_or_fail(page.url());
  Json params = {{"expression", "document.title"}, {"returnByValue", true}};
  ASSERT_TRUE(cdp_session_call(session, 10, "Runtime.evaluate", params).ok());
  close_cdp_session(session);
  ASSERT_TRUE(page.wait_closed());

  std::vector<WsFrame> received = page.received();
  ASSERT_FALSE(received.empty());
  // Opcode 1 is a text frame.
  EXPECT_EQ(received[0].opcode, 1);
  EXPECT_TRUE(received[0].masked);
  Json command = Json::parse(received[0].payload);
  // Parsing and dumping again yields the compact form, so this rejects added whitespace. The
  // library's default object sorts its keys, so it also requires the order id, method, params.
  EXPECT_EQ(received[0].payload, command.dump());
  // Compares whole objects, so an extra top-level key would fail too.
  EXPECT_EQ(command, (Json{{"id", 10}, {"method", "Runtime.evaluate"}, {"params", params}}));
}

TEST(DevtoolsSession, CallsOnOneSessionRunOneAfterTheOther) {
  // The event sent with the first reply is consumed by the first call; a
  // stale reply for the first id does not satisfy the second.
  FakeWebSocketServer page(
      {{ws_text(R"({"id":10,"result":{"n":1}})"), ws_text(R"({"method":"e"})")},
       {ws_text(R"({"id":10,"result":{"n":9}})"), ws_text(R"({"id":11,"result":{"n":2}})")}});
  CdpSession session = open_or_fail(page.url());
  auto first = cdp_session_call(session, 10, "A", Json::object());
  auto second = cdp_session_call(session, 11, "B", Json::object());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(first->at("result").at("n"), 1);
  // The stale reply for id 10 carries 9, so a 2 shows that the second call read past it.
  EXPECT_EQ(second->at("result").at("n"), 2);
}

TEST(DevtoolsSession, EveryLoopbackHostConnectsTo127001) {
  // The fake page listens on 127.0.0.1 only.
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    SCOPED_TRACE(host);
    FakeWebSocketServer page({{ws_text(R"({"id":1,"result":{}})")}});
    auto session = open_cdp_session(page.url(host), kTestLimit);
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_TRUE(cdp_session_call(*session, 1, "Page.enable", Json::object()).ok());
    close_cdp_session(*session);
    ASSERT_TRUE(page.wait_closed());
    auto handshake = page.handshake();
    ASSERT_TRUE(handshake);
    EXPECT_EQ(handshake->target, "/devtools/page/P1");
    EXPECT_EQ(handshake->header("Host").value_or(""), "127.0.0.1:" + std::to_string(page.port()));
  }
}

// A refused upgrade, a silent page, a port without a listener, a scheme other than ws and a port
// above 65535 must all give the same prefix followed by a specific reason.
TEST(DevtoolsSession, OpeningFailures) {
  FakeWebSocketServer refusing({}, 404);
  FakeWebSocketServer silent({}, 0);
  std::uint16_t unused_port = 0;
  {
    // The server is destroyed at the end of the block, which leaves its port number with no
    // listener.
    FakeWebSocketServer gone({});
    unused_port = gone.port();
  }
  for (const std::string& url :
       {refusing.url(), silent.url(),
        "ws://127.0.0.1:" + std::to_string(unused_port) + "/devtools/page/P1",
        std::string("http://127.0.0.1:9222/devtools/page/P1"),
        std::string("ws://127.0.0.1:99999/devtools/page/P1")}) {
    SCOPED_TRACE(url);
    auto session = open_cdp_session(url, kTestLimit);
    ASSERT_FALSE(session.ok());
    expect_failure(session.error(), kPageConnectFailed);
  }
}

TEST(DevtoolsSession, NoCallAfterTheSessionEnded) {
  // The second batch holds a valid reply, so the second call cannot fail for want of an answer:
  // the refusal has already ended the session, and the failure comes at sending.
  FakeWebSocketServer page({{ws_text(R"({"id":10,"error":{}})")}, {ws_text(kReply)}});
  CdpSession failed = open_or_fail(page.url());
  ASSERT_FALSE(cdp_session_call(failed, 10, "A", Json::object()).ok());
  expect_failure(cdp_session_call(failed, 10, "A", Json::object()).error(),
                 kThemeCommandSendFailed);

  FakeWebSocketServer other({{ws_text(kReply)}});
  CdpSession closed = open_or_fail(other.url());
  // Closing has the same effect as a failed call, even on a session that has not been used yet.
  close_cdp_session(closed);
  expect_failure(cdp_session_call(closed, 10, "A", Json::object()).error(),
                 kThemeCommandSendFailed);
}

TEST(DevtoolsSession, AbortSendsNoCloseFrame) {
  FakeWebSocketServer page({{ws_text(kReply)}});
  CdpSession session = open_or_fail(page.url());
  ASSERT_TRUE(cdp_session_call(session, 10, "A", Json::object()).ok());
  abort_cdp_session(session);
  ASSERT_TRUE(page.wait_closed());
  // The one frame is the command; close_cdp_session would have added a close frame as the second.
  EXPECT_EQ(page.received().size(), 1u);
}

}  // namespace
}  // namespace helmwise
