#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_gateway.h"
#include "support/temp_home.h"

namespace helmwise::test {

// A stand-in scenario in which every package check finds the official Codex
// app installed and trusted (its executable is created under the home).
nlohmann::json trusted_codex_scenario(const TempHome& home);

// Lets the gateway list `models` and complete a streamed Responses call for
// whichever model a request names.
void serve_models_and_responses(FakeGateway& gateway, const std::vector<std::string>& models);

// A streamed Responses reply that completes for the model the request names.
Reply completed_stream_for(const RecordedRequest& request);

}  // namespace helmwise::test
