#pragma once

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

enum class ResponsesEventOutcome { Continue, Completed };

// Judges one server-sent event: its "type" member, else the "event:" name,
// decides.
Result<ResponsesEventOutcome> parse_responses_event(std::string_view event_name,
                                                    std::string_view data, std::string_view model);

// A completed Responses object for exactly `model`, with an id and an
// output array.
Status check_responses_object(const nlohmann::json& response, std::string_view model);

}  // namespace helmwise
