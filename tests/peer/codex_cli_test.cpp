// Proof with the real Codex CLI: config.toml, models.json, config.json and
// the protected key, all written by our own functions, are enough for
// `codex exec` to run the token helper and reach the gateway with the key.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "os/process.h"
#include "setup/codex_config.h"
#include "setup/gateway_key.h"
#include "setup/install_state.h"
#include "setup/model_catalog.h"
#include "support/loopback_server.h"
#include "support/recording_proxy.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = "hw-peer-7f3a9c2e51d84b06";
constexpr const char* kModel = "peer-model";
constexpr const char* kAnswer = "PEER-OK from the loopback gateway";
constexpr const char* kBaseInstructions =
    "You are Codex, a coding agent. Follow the user's instructions and use the available tools "
    "carefully.";

std::string event(const std::string& type, const nlohmann::json& data) {
  return "event: " + type + "\ndata: " + data.dump();
}

// Just enough of the Responses stream for `codex exec` to finish a turn:
// the response starts, one assistant message is done, the response completes.
test::Reply responses_stream() {
  nlohmann::json message = {
      {"type", "message"},
      {"id", "msg_peer_1"},
      {"role", "assistant"},
      {"content", {{{"type", "output_text"}, {"text", kAnswer}}}},
  };
  return test::sse({
      event("response.created",
            {{"type", "response.created"}, {"response", {{"id", "resp_peer_1"}}}}),
      event("response.output_item.done",
            {{"type", "response.output_item.done"}, {"item", message}}),
      event("response.completed",
            {{"type", "response.completed"},
             {"response",
              {{"id", "resp_peer_1"},
               {"usage", {{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}}}}}}),
  });
}

class ScopedCurrentPath {
 public:
  explicit ScopedCurrentPath(const fs::path& to) : saved_(fs::current_path()) {
    fs::current_path(to);
  }
  ~ScopedCurrentPath() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

const fs::path& codex_cli() {
  static const fs::path path = fs::path(HELMWISE_SOURCE_DIR) / "node_modules" / ".bin" / "codex";
  return path;
}

std::string missing_cli_message() {
  return std::string("node_modules/.bin/codex is missing (run `npm ci` in ") + HELMWISE_SOURCE_DIR +
         "); the Codex CLI peer test needs the pinned CLI";
}

// Sets Helmwise up over the user's own `user_config`, runs `codex exec`
// (with --strict-config when `strict`) and checks that the turn reached the
// gateway with the helper's key; `config_text` receives the file Codex read.
void set_up_and_run_codex(const std::string& user_config, bool strict, std::string* config_text) {
  const fs::path root = HELMWISE_SOURCE_DIR;
  const fs::path& codex = codex_cli();
  test::TempHome home;
  // The state folder's path goes into config.toml as TOML strings: make it
  // one that needs escaping.
  home.set_env("LOCALAPPDATA", (home.root() / "local \"data\" \\ dir").string());
  for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY", "RUST_LOG"}) {
    home.set_env(name, std::nullopt);
  }
  // Anything not on loopback would have to go through this proxy, which
  // records it and reaches nothing but loopback.
  test::RecordingProxy proxy;
  for (const char* name :
       {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"}) {
    home.set_env(name, proxy.url());
  }
  home.set_env("NO_PROXY", "127.0.0.1,localhost,::1");
  home.set_env("no_proxy", "127.0.0.1,localhost,::1");

  test::LoopbackServer gateway;
  gateway.on("POST", "/v1/responses", [](const test::RecordedRequest& request) {
    if (request.header("Authorization") != std::string("Bearer ") + kKey) {
      return test::json(401, R"({"error":{"message":"bad key","type":"invalid_request_error"}})");
    }
    return responses_stream();
  });
  gateway.on("GET", "/v1/models",
             test::json(200, R"({"object":"list","data":[{"id":"peer-model","object":"model"}]})"));

  auto paths = resolve_app_paths();
  ASSERT_TRUE(paths.ok()) << paths.error();
  ASSERT_EQ(paths->codexConfigPath, home.codex_home() / "config.toml");

  const fs::path key_file = paths->stateDir / kRouterSecretFile;

  InstallState state;
  state.version = "0.9.16";
  state.providerId = "helmwise_router";
  state.providerDisplayName = "Helmwise Router";
  state.model = kModel;
  state.gatewayBaseUrl = gateway.url() + "/v1";
  state.tokenMode = "static";
  state.wireApi = "responses";
  state.availableModels = {kModel, "other-model"};
  state.keyPath = path_to_text(key_file);
  state.secretStorage = "dpapi";
  state.installedAt = "1765792800";
  auto protected_key = protect_gateway_key(kKey, state.gatewayBaseUrl);
  ASSERT_TRUE(protected_key.ok()) << protected_key.error();
  ASSERT_TRUE(write_file_atomically(key_file, protected_key->bytes).ok());
  auto catalog = write_model_catalog(paths->stateDir, state);
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  state.modelCatalogPath = path_to_text(*catalog);
  ASSERT_TRUE(save_install_state(paths->stateDir, state).ok());

  test::write_text(paths->codexConfigPath, user_config);
  auto helper = build_token_helper_command(paths->stateDir, state.gatewayBaseUrl);
  ASSERT_TRUE(helper.ok()) << helper.error();
  helper->command = HELMWISE_EXE;  // this test binary is not the token helper
  auto written = write_codex_config(paths->codexConfigPath, state, *helper);
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_TRUE(codex_config_matches_state(paths->codexConfigPath, state));

  std::vector<std::string> args{"exec"};
  if (strict) args.emplace_back("--strict-config");
  for (const char* arg :
       {"--disable", "plugins", "--disable", "unbounded_connection_retries", "-c",
        "analytics.enabled=false", "-c", "check_for_update_on_startup=false", "--ephemeral",
        "--skip-git-repo-check", "Reply with one short sentence."}) {
    args.emplace_back(arg);
  }
  os::CapturedRun run;
  {
    ScopedCurrentPath at_root(root);
    run = os::run_captured({codex.string(), args}, 180s, 1 << 20);
  }
  *config_text = test::read_text(paths->codexConfigPath);
  ASSERT_FALSE(run.spawn_error) << *run.spawn_error;
  ASSERT_FALSE(run.timed_out) << "codex exec did not finish\n" << run.err;
  ASSERT_TRUE(run.status && run.status->success()) << "codex exec failed\nstdout:\n"
                                                   << run.out << "\nstderr:\n"
                                                   << run.err << "\nconfig.toml:\n"
                                                   << *config_text;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << run.out;

  // What this CLI version sent, for whoever updates the fake.
  const auto requests = gateway.requests();
  for (const auto& r : requests) {
    std::string names;
    for (const auto& [name, value] : r.headers) names += name + " ";
    std::cout << "gateway saw: " << r.request_line() << " headers: " << names
              << "body bytes: " << r.body.size() << "\n";
  }
  std::optional<test::RecordedRequest> turn;
  for (const auto& r : requests) {
    if (r.method == "POST" && r.path == "/v1/responses") turn = r;
  }
  ASSERT_TRUE(turn) << "no POST /v1/responses reached the gateway";
  EXPECT_EQ(turn->header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(turn->header("Accept"), "text/event-stream");
  auto body = nlohmann::json::parse(turn->body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << "the request body is not JSON";
  EXPECT_EQ(body.value("model", ""), kModel);
  EXPECT_EQ(body.value("stream", false), true);
  // The base instructions come from our models.json.
  EXPECT_NE(turn->body.find(kBaseInstructions), std::string::npos);

  EXPECT_EQ(proxy.request_count(), 0u) << "Codex tried to reach beyond loopback: "
                                       << (proxy.request_count() ? proxy.request_lines()[0] : "");
}

TEST(CodexCli, RunsThroughTheManagedProviderWithTheHelpersKey) {
  if (!fs::exists(codex_cli())) GTEST_SKIP() << missing_cli_message();
  // The user's own settings stay beside ours.
  std::string config_text;
  set_up_and_run_codex(
      "# my settings\napproval_policy = \"never\"\n\n"
      "[model_providers.mine]\nname = \"Mine\"\nbase_url = \"http://127.0.0.1:9/v1\"\n",
      true, &config_text);
  if (HasFatalFailure()) return;
  // Codex left the file as we wrote it.
  EXPECT_NE(config_text.find("# my settings\napproval_policy = \"never\"\n"), std::string::npos);
}

// Codex reads TOML 1.1, so a user's file may use what 1.1 added: the setup
// takes it, leaves it as written, and Codex still reads the result. No
// setting of this Codex version takes a time, so the user's own table of
// times is one that --strict-config would refuse for its name alone.
TEST(CodexCli, ReadsAUsersTomlOneOneFileAfterTheSetup) {
  if (!fs::exists(codex_cli())) GTEST_SKIP() << missing_cli_message();
  const std::string user_config =
      test::read_text(fs::path(HELMWISE_SOURCE_DIR) / "tests" / "unit" / "setup" / "fixtures" /
                      "codex_config" / "toml_1_1.before.toml");
  std::string config_text;
  set_up_and_run_codex(user_config, false, &config_text);
  if (HasFatalFailure()) return;
  EXPECT_NE(config_text.find(user_config), std::string::npos) << config_text;
}

}  // namespace
}  // namespace helmwise
