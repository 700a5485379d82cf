/*
 * Scripts a model gateway over a LoopbackServer, whose requests all go through dispatch(). That
 * reduces a proxy-style address to its path, applies the key rule to paths under /v1/, and then
 * looks up the handler by method and path. The on_ methods only fill that route table, so a later
 * call for the same route replaces the earlier one. One mutex guards the table and the key rule,
 * which a test may change while requests are being served. The free functions below build the JSON
 * bodies and events for scripted replies.
 */
#include "support/fake_gateway.h"

#include <cstdio>
#include <utility>

namespace helmwise::test {
namespace {

// "http://host:port/v1/models" -> "/v1/models"; origin-form paths stay.
std::string origin_form(const std::string& path) {
  const std::size_t scheme = path.find("://");
  if (scheme == std::string::npos || path.front() == '/') return path;
  const std::size_t slash = path.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : path.substr(slash);
}

}  // namespace

// The handler uses the mutex, the routes and the key rule; server_ is declared after them, so they
// exist before it can take a request.
FakeGateway::FakeGateway()
    : server_([this](const RecordedRequest& request) { return dispatch(request); }) {}

void FakeGateway::expect_key(std::string key) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_rule_ = KeyRule::Exactly;
  key_ = std::move(key);
}

void FakeGateway::expect_no_key() {
  std::lock_guard<std::mutex> lock(mutex_);
  key_rule_ = KeyRule::None;
  key_.clear();
}

void FakeGateway::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

void FakeGateway::on_models(Reply reply) {
  on_models([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}
void FakeGateway::on_models(Handler handler) { route("GET", "/v1/models", std::move(handler)); }
void FakeGateway::on_responses(Reply reply) {
  on_responses([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}
void FakeGateway::on_responses(Handler handler) {
  route("POST", "/v1/responses", std::move(handler));
}
void FakeGateway::on_pricing(Reply reply) {
  route("GET", "/api/v1/models/pricing",
        [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

// Reads the key rule without locking: the caller must hold mutex_, as dispatch() does, and a
// second lock here would deadlock. Under KeyRule::Any neither test applies and the request passes.
std::optional<Reply> FakeGateway::refuse_key(const RecordedRequest& request) const {
  auto header = request.header("Authorization");
  bool pass = true;
  if (key_rule_ == KeyRule::None) pass = !header;
  if (key_rule_ == KeyRule::Exactly) {
    // The server trims header values, so the key is compared the same way.
    std::string expected = "Bearer " + key_;
    // A key "abc " is therefore expected as "Bearer abc"; without the trimming it could not match
    // any received header.
    while (!expected.empty() && (expected.back() == ' ' || expected.back() == '\t')) {
      expected.pop_back();
    }
    pass = header && *header == expected;
  }
  if (pass) return std::nullopt;
  return error_reply(401, "Incorrect API key provided", "invalid_api_key");
}

Reply FakeGateway::dispatch(const RecordedRequest& request) const {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = origin_form(request.path);
    // The price list is public; only the gateway's own routes need the key.
    if (path.rfind("/v1/", 0) == 0) {
      // The key is checked before the route, so a request with a wrong key gets 401 even for a
      // /v1/ path that has no handler.
      if (auto refused = refuse_key(request)) return *refused;
    }
    auto it = routes_.find({request.method, path});
    // The handler is copied out and called after the lock is released, so it may take its time or
    // script further routes without blocking other requests or deadlocking.
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) return error_reply(404, "Not Found", "not_found");
  return handler(request);
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string models_list(const std::vector<std::string>& ids) {
  std::string out = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)" + json_quote(ids[i]) + R"(,"object":"model"})";
  }
  return out + "]}";
}

std::string response_object(std::string_view model, std::string_view status) {
  return R"({"id":"resp_1","object":"response","status":)" + json_quote(status) + R"(,"model":)" +
         json_quote(model) + R"(,"output":[]})";
}

std::vector<std::string> completed_events(std::string_view model) {
  std::string in_progress = response_object(model, "in_progress");
  // The entries carry no blank line at their end; separating the events is left to whoever frames
  // the stream.
  return {
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":" + in_progress +
          "}",
      "event: response.output_text.delta\ndata: "
      "{\"type\":\"response.output_text.delta\",\"delta\":\"OK\"}",
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":" +
          response_object(model) + "}",
  };
}

Reply error_reply(int status, std::string_view message, std::string_view code) {
  std::string body = R"({"error":{"message":)" + json_quote(message);
  if (!code.empty()) body += R"(,"code":)" + json_quote(code);
  // The two braces close the inner error object and the outer one, whether or not a code was
  // added.
  return json(status, body + "}}");
}

}  // namespace helmwise::test
