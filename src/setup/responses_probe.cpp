/*
 * Sends a tiny Responses request and decides whether the gateway completed it for the requested
 * model. The reply's content type picks the path: an event stream goes piece by piece through
 * ResponsesStreamReader, other replies are collected in a capped body and parsed as one JSON
 * object. Both paths end in check_responses_object. The reader keeps its decision in verdict_,
 * which stops further reading and is handed out by finish, to be called once after the last take.
 */
#include "setup/responses_probe.h"

#include <utility>

#include "common/utf8.h"
#include "setup/failure_texts.h"

namespace helmwise {
namespace {

using Value = nlohmann::json;

// Null stands for both a missing key and a value that is no object, so callers need a single test.
// The pointer refers into `object` and must not outlive it.
const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_string_equal(const Value* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

// White space removed at the start only: the rest of a data line is kept as
// sent.
std::string_view trim_start_unicode(std::string_view s) {
  // Trimming both ends locates the first kept character, and the slice is then cut from the
  // original: "  a b " has offset 2 and gives "a b " with its last blank.
  std::string_view both = trim_unicode(s);
  if (both.empty()) return {};
  return s.substr(static_cast<std::size_t>(both.data() - s.data()));
}

}  // namespace

bool ResponsesStreamReader::take(std::string_view piece) {
  if (verdict_) return false;
  // One byte past the limit is let in as proof of the excess. With a limit of 100 and 98 taken, a
  // piece of 10 is cut to 3 and taken_ becomes 101. The subtraction cannot wrap, since a count
  // above the limit has set verdict_ by the time take returns.
  piece = piece.substr(0, kRouterBodyLimit + 1 - taken_);
  taken_ += piece.size();
  while (!piece.empty()) {
    std::size_t lf = piece.find('\n');
    if (lf == std::string_view::npos) {
      partial_.append(piece);
      break;
    }
    // The line feed is kept so that total_ counts it. Pieces may split a line, or one UTF-8
    // character, anywhere, so lines are judged whole.
    partial_.append(piece.substr(0, lf + 1));
    piece.remove_prefix(lf + 1);
    handle_line(partial_);
    partial_.clear();
    if (verdict_) return false;
  }
  // Tested after the loop, so an event that completes within the limit still decides the probe
  // even if more bytes follow it.
  if (taken_ > kRouterBodyLimit) {
    // Whatever line these bytes end in, it lies past the limit.
    verdict_ = failure(kResponsesStreamTooLarge);
    return false;
  }
  return true;
}

Status ResponsesStreamReader::finish(const std::optional<std::string>& read_error) {
  // A verdict outranks a read error: a connection that breaks after the completed event is still a
  // success. The verdict is moved out here, which is why finish may run once.
  if (verdict_) return std::move(*verdict_);
  if (read_error) return failure(kResponsesStreamReadFailed + *read_error);
  if (!partial_.empty()) {
    handle_line(partial_);  // the last line may come without a line feed
    partial_.clear();
    if (verdict_) return std::move(*verdict_);
  }
  // A stream may end without the blank line that closes an event, so pending data is judged here.
  if (!data_.empty()) {
    dispatch();
    if (verdict_) return std::move(*verdict_);
  }
  return failure(kResponsesStreamCut);
}

void ResponsesStreamReader::handle_line(std::string_view line) {
  total_ += line.size();
  if (total_ > kRouterBodyLimit) {
    verdict_ = failure(kResponsesStreamTooLarge);
    return;
  }
  if (!is_valid_utf8(line)) {
    verdict_ =
        failure(kResponsesStreamReadFailed + std::string("stream did not contain valid UTF-8"));
    return;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    dispatch();
  } else if (line.starts_with("event:")) {
    // A repeated event line replaces the name, while data lines add up.
    event_ = trim_unicode(line.substr(6));
  } else if (line.starts_with("data:")) {
    // Data lines of one event are joined by a line feed: "data: {" and "data: }" give "{", a line
    // feed and "}". Lines with other prefixes are ignored.
    if (!data_.empty()) data_ += '\n';
    data_ += trim_start_unicode(line.substr(5));
  }
}

void ResponsesStreamReader::dispatch() {
  // A failure or a completed event settles the verdict; otherwise name and data are cleared so
  // they cannot leak into the next event.
  auto outcome = parse_responses_event(event_, data_, model_);
  if (!outcome) {
    verdict_ = std::move(outcome).take_failure();
  } else if (*outcome == ResponsesEventOutcome::Completed) {
    verdict_ = Status();
  } else {
    event_.clear();
    data_.clear();
  }
}

// The first rule broken picks the failure text. A value that is no object fails the first test,
// because member answers null for it.
Status check_responses_object(const Value& response, std::string_view model) {
  if (!is_string_equal(member(response, "object"), "response")) {
    return failure(kResponsesNoObject);
  }
  if (!is_string_equal(member(response, "status"), "completed")) {
    return failure(kResponsesNotCompleted);
  }
  const Value* id = member(response, "id");
  if (!id || !id->is_string() || trim_unicode(id->get_ref<const std::string&>()).empty()) {
    return failure(kResponsesNoId);
  }
  const Value* returned = member(response, "model");
  if (!returned || !returned->is_string()) return failure(kResponsesNoModel);
  if (returned->get_ref<const std::string&>() != model) {
    return failure(kResponsesOtherModel + std::string(model) + kResponsesOtherModelReturned +
                   returned->get<std::string>() + "）");
  }
  const Value* output = member(response, "output");
  if (!output || !output->is_array()) return failure(kResponsesNoOutput);
  return {};
}

Result<ResponsesEventOutcome> parse_responses_event(std::string_view event_name,
                                                    std::string_view data, std::string_view model) {
  // An end marker proves nothing by itself: without an earlier completed event, finish reports the
  // stream as cut.
  if (data.empty() || data == "[DONE]") return ResponsesEventOutcome::Continue;
  auto doc = parse_gateway_json(data);
  if (!doc) return failure(kResponsesEventNotJson);

  // A non-empty "type" in the JSON overrides the event name. The view points into doc, which must
  // live as long as it does.
  std::string_view type = event_name;
  if (const Value* t = member(*doc, "type");
      t && t->is_string() && !t->get_ref<const std::string&>().empty()) {
    type = t->get_ref<const std::string&>();
  }
  if (type == "error" || type == "response.failed" || type == "response.incomplete") {
    return failure(kResponsesFailedEvent);
  }
  if (type == "response.completed") {
    const Value* response = member(*doc, "response");
    if (!response) return failure(kResponsesCompletedEmpty);
    if (auto checked = check_responses_object(*response, model); !checked) {
      return std::move(checked).take_failure();
    }
    return ResponsesEventOutcome::Completed;
  }
  return ResponsesEventOutcome::Continue;
}

Result<ResponsesProbeResult> probe_responses_endpoint(const RouterClient& client,
                                                      std::string_view model) {
  Value payload = Value::object();
  payload["input"] = "Return OK.";
  payload["max_output_tokens"] = 16;
  payload["model"] = std::string(model);
  payload["stream"] = true;

  HttpRequest request;
  request.method = "POST";
  request.url = router_url(client, "responses");
  request.headers = {{"Accept", "text/event-stream, application/json"},
                     {"Content-Type", "application/json"}};
  // By default dump throws on text that is not UTF-8; with replace, bad bytes in the model name
  // become U+FFFD.
  request.body = payload.dump(-1, ' ', false, Value::error_handler_t::replace);
  request.total_timeout = client.timeouts.responses_request;

  bool streamed = false;
  // Both readers are declared outside the call because the sinks hold references to them, and the
  // results are taken from them afterwards.
  ResponsesStreamReader stream(model);
  CappedBody body(kRouterBodyLimit);
  auto reply = send_gateway_request(
      client, std::move(request), "POST /responses", [&](const HttpResponse& head) -> BodySink {
        // A substring test on lower-cased text also matches "Text/Event-Stream; charset=utf-8". A
        // missing header leads to the JSON path.
        streamed =
            ascii_lower(head.header("content-type").value_or("")).find("text/event-stream") !=
            std::string::npos;
        if (streamed) return [&](std::string_view piece) { return stream.take(piece); };
        return [&](std::string_view piece) { return body.take(piece); };
      });
  if (!reply) return std::move(reply).take_failure();

  ResponsesProbeResult result;
  result.model = std::string(model);
  result.request_id = reply->head.header("x-request-id");
  if (!result.request_id) result.request_id = reply->head.header("request-id");

  if (streamed) {
    // The read error goes into finish untested, so that a verdict already reached can win over it.
    if (auto done = stream.finish(reply->read_error); !done) return std::move(done).take_failure();
    result.protocol = "sse";
    return result;
  }
  auto bytes = read_body_capped(std::move(body), reply->read_error, "/responses");
  if (!bytes) return std::move(bytes).take_failure();
  auto doc = parse_gateway_json(*bytes);
  if (!doc) return failure(kResponsesNotJson);
  if (auto checked = check_responses_object(*doc, model); !checked) {
    return std::move(checked).take_failure();
  }
  result.protocol = "json";
  return result;
}

}  // namespace helmwise
