#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/atomic_write.h"
#include "setup/codex_config.h"
#include "setup/install_state.h"
#include "support/fake_gateway.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise::test {

// A stand-in scenario in which every package check finds the official Codex
// app installed and trusted (its executable is created under the home).
nlohmann::json trusted_codex_scenario(const TempHome& home);

// Lets the gateway list `models` and complete a streamed Responses call for
// whichever model a request names.
void serve_models_and_responses(FakeGateway& gateway, const std::vector<std::string>& models);

// Lets the gateway take `key` alone (any key when it is empty) and serve
// `models` as above.
void serve_setup(FakeGateway& gateway, const std::string& key,
                 const std::vector<std::string>& models = {"m-1"});

// What a setup run needs to reach its end: a temporary home whose stand-ins
// find the official Codex app installed and trusted, and a gateway served by
// serve_setup.
struct SetupScene {
  explicit SetupScene(const std::string& key = "",
                      const std::vector<std::string>& models = {"m-1"});
  TempHome home;
  Standins standins{home};
  FakeGateway gateway;
};

// A streamed Responses reply that completes for the model the request names.
Reply completed_stream_for(const RecordedRequest& request);

// The state a finished setup saves for the router at `gateway_base_url`,
// with model "m-1" and its key in plain storage at `key_path`.
inline InstallState router_install_state(std::string gateway_base_url,
                                         const std::filesystem::path& key_path) {
  InstallState s;
  s.version = "0.9.16";
  s.providerId = "helmwise_router";
  s.providerDisplayName = "Helmwise Router";
  s.model = "m-1";
  s.gatewayBaseUrl = std::move(gateway_base_url);
  s.tokenMode = "static";
  s.wireApi = "responses";
  s.keyPath = path_to_text(key_path);
  s.secretStorage = "plain";
  s.installedAt = "2026-01-01T00:00:00Z";
  return s;
}

// The state and token helper the settings-file tests write: a local
// router's, with a model catalog.
inline InstallState settings_file_state() {
  InstallState s;
  s.version = "0.9.16";
  s.providerId = "helmwise_router";
  s.providerDisplayName = "Helmwise Router";
  s.model = "qwen3-coder:30b";
  s.gatewayBaseUrl = "http://127.0.0.1:11434/v1";
  s.tokenMode = "static";
  s.wireApi = "responses";
  s.modelCatalogPath = "/home/u/.local/share/Helmwise/runtime/models.json";
  s.installedAt = "1";
  return s;
}

inline TokenHelperCommand settings_file_helper() {
  return {"/opt/helmwise/helmwise",
          {"--helmwise-token-helper", "/home/u/.local/share/Helmwise/runtime/config.json"}};
}

}  // namespace helmwise::test
