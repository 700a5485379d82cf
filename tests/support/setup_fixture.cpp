#include "support/setup_fixture.h"

#include "support/standins.h"

namespace helmwise::test {

nlohmann::json trusted_codex_scenario(const TempHome& home) {
  const auto exe = make_codex_executable(home.root());
  return {{"powershell.exe", {{"evidence", evidence_response(trusted_evidence(exe))}}}};
}

Reply completed_stream_for(const RecordedRequest& request) {
  // Parsing without exceptions turns a broken body into a discarded value, which is not an object,
  // so the model name falls back to empty.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  std::string model = body.is_object() ? body.value("model", "") : "";
  return sse(completed_events(model));
}

void serve_models_and_responses(FakeGateway& gateway, const std::vector<std::string>& models) {
  gateway.on_models(json(200, models_list(models)));
  gateway.on_responses(completed_stream_for);
}

void serve_setup(FakeGateway& gateway, const std::string& key,
                 const std::vector<std::string>& models) {
  if (!key.empty()) gateway.expect_key(key);
  serve_models_and_responses(gateway, models);
}

SetupScene::SetupScene(const std::string& key, const std::vector<std::string>& models) {
  // The members are already built here, so home can hold the executable that the scenario names.
  standins.set_scenario(trusted_codex_scenario(home));
  serve_setup(gateway, key, models);
}

}  // namespace helmwise::test
