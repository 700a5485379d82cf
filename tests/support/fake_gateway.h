#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.h"

namespace helmwise::test {

// A model gateway on loopback with the routes Helmwise calls: GET /v1/models,
// POST /v1/responses and the platform's GET /api/v1/models/pricing, each
// answered as the test scripted it (404 until scripted). With an expected
// key, a request without exactly that bearer key gets the gateway's 401.
//
// It also answers requests sent to it as a forward proxy ("GET
// http://localhost:11434/v1/models"), so a test can reach it under any
// address by pointing a proxy variable at origin().
class FakeGateway {
 public:
  FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::string origin() const { return server_.url(); }  // "http://127.0.0.1:PORT"
  std::string base_url() const { return origin() + "/v1"; }
  std::uint16_t port() const { return server_.port(); }

  void expect_key(std::string key);  // only "Bearer <key>" passes
  void expect_no_key();              // a request with Authorization is refused

  void on_models(Reply reply);
  void on_models(Handler handler);
  void on_responses(Reply reply);
  void on_responses(Handler handler);
  void on_pricing(Reply reply);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }

 private:
  void route(const std::string& method, const std::string& path, Handler handler);
  Reply dispatch(const RecordedRequest& request) const;
  std::optional<Reply> refuse_key(const RecordedRequest& request) const;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  enum class KeyRule { Any, Exactly, None } key_rule_ = KeyRule::Any;
  std::string key_;
  LoopbackServer server_;  // last: stops before the routes go away
};

// A JSON string literal for `text`.
std::string json_quote(std::string_view text);

// {"object":"list","data":[{"id":...,"object":"model"},...]}
std::string models_list(const std::vector<std::string>& ids);

// A Responses object for `model` with the given status and an empty output.
std::string response_object(std::string_view model, std::string_view status = "completed");

// The events of a streamed call that completes for `model`: created, one text
// delta, completed (each "event:" and "data:" lines, for Reply's sse()).
std::vector<std::string> completed_events(std::string_view model);

// A failing reply with the usual error object: {"error":{"message":..,"code":..}}.
Reply error_reply(int status, std::string_view message, std::string_view code = "");

}  // namespace helmwise::test
