#include "setup/responses_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "setup/failure_texts.h"
#include "support/fake_gateway.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using namespace std::chrono_literals;
using test::FakeGateway;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kModel = "gpt-x";

RouterTimeouts quick_responses() {
  RouterTimeouts t;
  t.connect = 2s;
  t.read = 5s;
  t.responses_request = 5s;
  return t;
}

const std::string kObject = test::response_object(kModel);
const std::string kCompleted = R"({"type":"response.completed","response":)" + kObject + "}";

// One chunked reply carrying `body` as sent, under `content_type`.
Reply stream(std::string body, std::string content_type = "text/event-stream") {
  Reply r;
  r.head(200, {{"Content-Type", content_type}, {"Transfer-Encoding", "chunked"}});
  if (!body.empty()) r.chunk(body);
  return r.end_chunks();
}

Result<ResponsesProbeResult> probe(const Reply& reply,
                                   RouterTimeouts timeouts = quick_responses()) {
  FakeGateway gateway;
  gateway.on_responses(reply);
  return probe_responses_endpoint(new_router_client(gateway.base_url(), "sk-1", timeouts), kModel);
}

std::string outcome(const Result<ResponsesProbeResult>& r) {
  return r.ok() ? "ok " + r->protocol : r.error();
}

TEST(ResponsesProbe, SendsOneSmallStreamedCall) {
  test::TempHome home;
  FakeGateway gateway;
  gateway.expect_key("sk-1");
  gateway.on_responses(test::sse(test::completed_events(kModel)));
  auto r = probe_responses_endpoint(
      new_router_client(gateway.base_url() + "/", "sk-1", quick_responses()), kModel);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (ResponsesProbeResult{"sse", kModel, std::nullopt, true}));

  ASSERT_EQ(gateway.request_count(), 1u);
  const auto request = gateway.requests()[0];
  EXPECT_EQ(request.request_line(), "POST /v1/responses HTTP/1.1");
  EXPECT_EQ(request.body,
            R"({"input":"Return OK.","max_output_tokens":16,"model":"gpt-x","stream":true})");
  EXPECT_EQ(request.header("Accept"), "text/event-stream, application/json");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-1");
}

TEST(ResponsesProbe, EventStreamOutcomes) {
  test::TempHome home;
  const std::string mismatch = test::response_object("GPT-X");
  const std::string in_progress = test::response_object(kModel, "in_progress");
  struct Case {
    const char* name;
    Reply reply;
    std::string outcome;
  } cases[] = {
      {"created, delta, completed", test::sse(test::completed_events(kModel)), "ok sse"},
      {"CR LF line ends", test::sse(test::completed_events(kModel), "\r\n"), "ok sse"},
      {"no blank line at the end", stream("event: response.completed\ndata: " + kCompleted + "\n"),
       "ok sse"},
      {"no line end at all", stream("data: " + kCompleted), "ok sse"},
      {"type taken from the event line",
       stream("event: response.completed\ndata: {\"response\":" + kObject + "}\n\n"), "ok sse"},
      {"empty type falls back to the event line",
       stream("event: response.completed\ndata: {\"type\":\"\",\"response\":" + kObject + "}\n\n"),
       "ok sse"},
      {"type member wins over the event line",
       stream("event: response.completed\ndata: {\"type\":\"response.in_progress\",\"response\":" +
              kObject + "}\n\n"),
       kResponsesStreamCut},
      {"JSON split over two data lines",
       stream("data: {\"type\":\"response.completed\",\ndata:\"response\":" + kObject + "}\n\n"),
       "ok sse"},
      {"comments and other fields ignored",
       stream(": keep-alive\nid: 1\nretry: 5\ndata\nevent: ping\n\ndata: " + kCompleted + "\n\n"),
       "ok sse"},
      {"event type in mixed case with a charset",
       stream("data: " + kCompleted + "\n\n", "Text/Event-Stream; charset=UTF-8"), "ok sse"},
      {"[DONE] before completion", stream("data: [DONE]\n\n"), kResponsesStreamCut},
      {"events without completion",
       test::sse({"event: response.created\ndata: {\"type\":\"response.created\"}"}),
       kResponsesStreamCut},
      {"empty stream", stream(""), kResponsesStreamCut},
      {"a CR alone ends no line", stream("event: response.completed\rdata: " + kCompleted + "\r\r"),
       kResponsesStreamCut},
      {"failed", stream("data: {\"type\":\"response.failed\",\"response\":{}}\n\n"),
       kResponsesFailedEvent},
      {"incomplete by event line", stream("event: response.incomplete\ndata: {}\n\n"),
       kResponsesFailedEvent},
      {"error event", stream("event: error\ndata: {\"message\":\"boom\"}\n\n"),
       kResponsesFailedEvent},
      {"data not JSON", stream("data: not json\n\n"), kResponsesEventNotJson},
      {"completed without response", stream("data: {\"type\":\"response.completed\"}\n\n"),
       kResponsesCompletedEmpty},
      {"model in another letter case",
       stream("data: {\"type\":\"response.completed\",\"response\":" + mismatch + "}\n\n"),
       kResponsesOtherModel + std::string("gpt-x") + kResponsesOtherModelReturned + "GPT-X）"},
      {"completed event whose response is still running",
       stream("data: {\"type\":\"response.completed\",\"response\":" + in_progress + "}\n\n"),
       kResponsesNotCompleted},
      {"invalid UTF-8 line", stream("data: \xFF\n\n"),
       kResponsesStreamReadFailed + std::string("stream did not contain valid UTF-8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(probe(c.reply)), c.outcome);
  }
}

TEST(ResponsesProbe, JsonOutcomes) {
  test::TempHome home;
  auto object = [](std::string members) { return "{" + members + "}"; };
  const std::string good_members = R"("object":"response","status":"completed","id":"r1",)"
                                   R"("model":"gpt-x")";
  auto padded = [&](std::size_t size) {
    std::string body = kObject;
    body.resize(size, ' ');
    return body;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string outcome;
  } cases[] = {
      {"no content type", test::with_body(200, {}, kObject), "ok json"},
      {"plain JSON", test::json(200, kObject), "ok json"},
      {"text/plain is read as JSON", test::text(200, kObject), "ok json"},
      {"empty output passes", test::json(200, object(good_members + R"(,"output":[])")), "ok json"},
      {"no output", test::json(200, object(good_members)), kResponsesNoOutput},
      {"output not an array", test::json(200, object(good_members + R"(,"output":{})")),
       kResponsesNoOutput},
      {"no object member", test::json(200, R"({"status":"failed","output":[]})"),
       kResponsesNoObject},
      {"failed status",
       test::json(200, R"({"object":"response","status":"failed","id":"r","output":[]})"),
       kResponsesNotCompleted},
      {"blank id",
       test::json(200, R"({"object":"response","status":"completed","id":"  ","model":"gpt-x"})"),
       kResponsesNoId},
      {"numeric id", test::json(200, R"({"object":"response","status":"completed","id":1})"),
       kResponsesNoId},
      {"no model",
       test::json(200, R"({"object":"response","status":"completed","id":"r","output":[]})"),
       kResponsesNoModel},
      {"other model", test::json(200, test::response_object("gpt-x ")),
       kResponsesOtherModel + std::string("gpt-x") + kResponsesOtherModelReturned + "gpt-x ）"},
      {"not JSON", test::json(200, "OK"), kResponsesNotJson},
      {"empty body", test::json(200, ""), kResponsesNotJson},
      {"exactly 1 MiB", test::json(200, padded(kRouterBodyLimit)), "ok json"},
      {"one byte over", test::json(200, padded(kRouterBodyLimit + 1)),
       "/responses" + std::string(kGatewayReplyTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(probe(c.reply)), c.outcome);
  }
}

TEST(ResponsesProbe, EventStreamIsBoundedAtOneMebibyte) {
  test::TempHome home;
  const std::string last = "data: " + kCompleted + "\n";
  // A comment line that brings the stream to `size` bytes with `last` after it.
  auto filled = [&](std::size_t size) {
    return ":" + std::string(size - last.size() - 2, 'x') + "\n" + last;
  };
  ASSERT_EQ(filled(kRouterBodyLimit).size(), kRouterBodyLimit);
  struct Case {
    const char* name;
    Reply reply;
    std::string outcome;
  } cases[] = {
      {"completion ends exactly at the limit", stream(filled(kRouterBodyLimit)), "ok sse"},
      {"one byte more", stream(filled(kRouterBodyLimit + 1)), kResponsesStreamTooLarge},
      {"completion after the limit",
       stream(":" + std::string(2 * kRouterBodyLimit, 'x') + "\n\n" + last),
       kResponsesStreamTooLarge},
      {"completion early, much more after it",
       stream(last + "\n" + ":" + std::string(3 * kRouterBodyLimit, 'x') + "\n"), "ok sse"},
      // Stops at the completed event instead of waiting for the end.
      {"completion early, then silence",
       Reply()
           .head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}})
           .chunk(last + "\n")
           .stall(),
       "ok sse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(probe(c.reply)), c.outcome);
  }
}

TEST(ResponsesProbe, StreamEndingEarly) {
  test::TempHome home;
  const std::string created =
      test::sse_event("event: response.created\ndata: {\"type\":\"response.created\"}");
  auto cut = probe(
      Reply()
          .head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}})
          .chunk(created)
          .delay(20ms)
          .cut());
  EXPECT_THAT(outcome(cut), StartsWith(kResponsesStreamReadFailed));

  // Without a length the end of the connection is the end of the stream.
  auto closed =
      probe(Reply()
                .head(200, {{"Content-Type", "text/event-stream"}, {"Connection", "close"}})
                .raw(created)
                .cut());
  EXPECT_EQ(outcome(closed), kResponsesStreamCut);
}

TEST(ResponsesProbe, RequestIdHeaders) {
  test::TempHome home;
  struct Case {
    test::Headers headers;
    std::optional<std::string> id;
  } cases[] = {
      {{{"x-request-id", "req_x"}}, "req_x"},
      {{{"Request-Id", "req_plain"}}, "req_plain"},
      {{{"request-id", "req_plain"}, {"X-Request-ID", "req_x"}}, "req_x"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    test::Headers headers = c.headers;
    headers.emplace_back("Content-Type", "application/json");
    auto r = probe(test::with_body(200, headers, kObject));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->request_id, c.id);
  }
}

TEST(ResponsesProbe, TimeLimitCoversTheWholeReply) {
  test::TempHome home;
  auto limit = quick_responses();
  limit.responses_request = 300ms;
  auto slow_events = probe(test::sse(test::completed_events(kModel), "\n", 400ms), limit);
  EXPECT_THAT(outcome(slow_events), StartsWith(kResponsesStreamReadFailed));
  EXPECT_THAT(outcome(slow_events), HasSubstr("timed out"));

  auto no_head = probe(Reply().stall(), limit);
  EXPECT_THAT(outcome(no_head), StartsWith(kRouterUnreachable));
  EXPECT_THAT(outcome(no_head), HasSubstr("timed out"));
}

}  // namespace
}  // namespace helmwise
