#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "os/result.h"
#include "setup/gateway_client.h"

namespace helmwise {

// What a successful Responses call proved.
struct ResponsesProbeResult {
  std::string protocol;                   // "sse" or "json": how the gateway answered
  std::string model;                      // the model asked for
  std::optional<std::string> request_id;  // "x-request-id", else "request-id"
  bool completed = true;

  bool operator==(const ResponsesProbeResult&) const = default;
};

// POST {base}/responses with a tiny streamed request for `model`; the reply
// may be an event stream or one JSON object, and must complete for exactly
// that model.
Result<ResponsesProbeResult> probe_responses_endpoint(const RouterClient& client,
                                                      std::string_view model);

// Reads the probe's server-sent event stream as it arrives, line by line,
// and stops at the first event that decides the probe. At most
// kRouterBodyLimit bytes of lines count; one byte more is refused.
class ResponsesStreamReader {
 public:
  explicit ResponsesStreamReader(std::string_view model) : model_(model) {}

  // False once the probe is decided or the stream too large: read no more.
  bool take(std::string_view piece);
  // The outcome once the reading ended, by the end of the stream, a stop or
  // a reader failure.
  Status finish(const std::optional<std::string>& read_error);

 private:
  void handle_line(std::string_view line);
  void dispatch();

  std::string model_;
  std::size_t taken_ = 0;  // bytes accepted from the connection
  std::size_t total_ = 0;  // bytes of the lines read so far
  std::string partial_;
  std::string event_;
  std::string data_;
  std::optional<Status> verdict_;
};

enum class ResponsesEventOutcome { Continue, Completed };

// Judges one server-sent event: its "type" member, else the "event:" name,
// decides.
Result<ResponsesEventOutcome> parse_responses_event(std::string_view event_name,
                                                    std::string_view data, std::string_view model);

// A completed Responses object for exactly `model`, with an id and an
// output array.
Status check_responses_object(const nlohmann::json& response, std::string_view model);

}  // namespace helmwise
