#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codex_app/failure_texts.h"
#include "codex_app/install_channel.h"
#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "common/data_protection.h"
#include "contracts/guidance.h"
#include "contracts/recent_log.h"
#include "contracts/redaction.h"
#include "os/fs.h"
#include "os/process.h"
#include "setup/codex_config.h"
#include "setup/failure_texts.h"
#include "setup/gateway_secret.h"
#include "setup/install_state.h"
#include "setup/router_checks.h"
#include "setup/toml_edit.h"
#include "setup_run/failure_texts.h"
#include "setup_run/pipeline.h"
#include "setup_run/stages.h"
#include "support/fake_gateway.h"
#include "support/fault_hook.h"
#include "support/recording_app.h"
#include "support/setup_fixture.h"
#include "support/standins.h"
#include "support/temp_home.h"
#include "transactions/failure_texts.h"
#include "transactions/records.h"
#include "transactions/recovery.h"
#include "transactions/restore.h"
#include "transactions/transaction.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

constexpr const char* kKey = "sk-setup-key-0123456789abcdef";

// The bytes of the four managed files in set order; nullopt: absent.
using Files = std::vector<std::optional<std::string>>;

// One machine ready for a run: a trusted Codex package behind the
// stand-ins, a gateway that lists two models and completes Responses calls.
class SetupRun : public ::testing::Test {
 protected:
  SetupRun() : standins_(home_) {
    standins_.set_scenario(test::trusted_codex_scenario(home_));
    gateway_.expect_key(kKey);
    test::serve_models_and_responses(gateway_, {"m-b", "m-a"});
    paths_ = *resolve_app_paths();
    reset_recent_log_for_tests();
  }

  SetupOptions options(std::string model = "", std::string key = kKey) const {
    SetupOptions o;
    o.gateway = gateway_.origin();
    o.model = std::move(model);
    o.key = std::move(key);
    auto normalized = normalize_setup_options(o);
    EXPECT_TRUE(normalized.ok());
    return *normalized;
  }

  OperationResult run(const SetupOptions& o) { return run_setup_pipeline(app_, o); }

  fs::path state_file(const char* name) const { return paths_.stateDir / name; }

  Files files() const {
    Files out;
    for (const ManagedFile& f : managed_file_set(paths_)) {
      std::error_code ec;
      out.push_back(fs::exists(f.path, ec) ? std::optional(read_text(f.path)) : std::nullopt);
    }
    return out;
  }
  void put_files(const Files& content) const {
    auto set = managed_file_set(paths_);
    for (std::size_t i = 0; i < set.size(); ++i) {
      if (content[i]) write_text(set[i].path, *content[i]);
    }
  }

  std::vector<std::string> stage_words(const OperationResult& r) const {
    std::vector<std::string> out;
    for (const StageEvent& e : r.stages) {
      out.push_back(std::string(stage_word(e.stage)) + ":" + std::string(status_word(e.status)));
    }
    return out;
  }

  bool logged(const std::string& line) const {
    for (const auto& l : app_.log_lines()) {
      if (l == line) return true;
    }
    return false;
  }
  std::optional<std::size_t> log_index(const std::string& prefix) const {
    auto lines = app_.log_lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return i;
    }
    return std::nullopt;
  }

  test::TempHome home_;
  test::Standins standins_;
  test::FakeGateway gateway_;
  test::RecordingApp app_;
  AppPaths paths_;
};

TEST_F(SetupRun, SuccessfulRunWritesTheFourFilesAndReportsEveryStep) {
  const OperationResult r = run(options());

  ASSERT_TRUE(r.success) << (r.error ? r.error->technical.detail : "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.summary, "Codex 和模型服务都已设置完成");
  EXPECT_EQ(r.operationId.size(), 36u);
  EXPECT_EQ(stage_words(r), (std::vector<std::string>{
                                "preflight:complete", "install_chatgpt:skipped",
                                "validate_router:complete", "validate_router_response:complete",
                                "configure_codex:complete", "verify:complete"}));

  // Each stage: "running" then its final event; one operation id everywhere.
  auto stages = app_.payloads("installer-stage");
  ASSERT_EQ(stages.size(), 12u);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    EXPECT_EQ(stages[i]["operationId"], r.operationId);
    EXPECT_EQ(stages[i]["current"], i / 2 + 1);
    EXPECT_EQ(stages[i]["total"], 6);
    if (i % 2 == 0) {
      EXPECT_EQ(stages[i]["status"], "running");
      EXPECT_EQ(stages[i]["message"], "正在" + stages[i]["label"].get<std::string>());
    } else {
      EXPECT_EQ(stages[i], to_json_value(r.stages[i / 2]));
    }
  }
  auto finished = app_.payloads("installer-finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], to_json_value(r));
  EXPECT_EQ(app_.events().back().name, "installer-finished");

  const std::string gateway = gateway_.base_url();
  EXPECT_EQ(app_.log_lines(),
            (std::vector<std::string>{
                "[1/6] 检查本机环境\n",
                "[OK] Codex config: " + path_to_text(paths_.codexConfigPath) + "\n",
                "[OK] Microsoft Store 官方应用 · 26.1203.1410.0\n",
                "[2/6] 准备 Codex\n",
                "[3/6] 读取可用模型\n",
                "[OK] Router: " + gateway + "\n",
                "[OK] Model: m-a\n",
                "[OK] Available models: 2\n",
                "[4/6] 验证模型可用\n",
                "[OK] Responses probe completed\n",
                "[OK] Protocol: sse\n",
                "[5/6] 保存 Codex 设置\n",
                "[OK] Codex provider configuration written\n",
                "[OK] Provider: helmwise_router\n",
                "[OK] Wire API: responses\n",
                "[6/6] 最终检查\n",
                "[OK] Codex app package verified\n",
                "[OK] Codex config verified\n",
                "[OK] Router connection verified\n",
            }));
  auto kept = recent_log_snapshot();
  auto sent = app_.log_lines();
  ASSERT_EQ(kept.size(), sent.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], redact_sensitive_text(sent[i]));

  // The details the page shows, keys in byte order.
  EXPECT_EQ(to_compact_json(r.stages[2].details),
            R"({"gateway":")" + gateway + R"(","model":"m-a","modelCount":2})");
  EXPECT_EQ(to_compact_json(r.stages[3].details),
            R"({"completed":true,"gateway":")" + gateway +
                R"(","model":"m-a","protocol":"sse","requestId":null})");
  const json::Value& saved = r.stages[4].details;
  EXPECT_EQ(saved["keyProtected"], true);
  EXPECT_EQ(saved["transactionId"], r.operationId);
  EXPECT_EQ(saved["configPath"], path_to_text(paths_.codexConfigPath));
  EXPECT_EQ(to_compact_json(r.stages[5].details), R"({"app":"Codex","gateway":")" + gateway +
                                                      R"(","model":"m-a","transactionId":")" +
                                                      r.operationId + R"("})");

  // What was written.
  for (const auto& content : files()) EXPECT_TRUE(content.has_value());
  auto state = read_install_state(paths_.stateDir);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state->model, "m-a");
  EXPECT_EQ(state->gatewayBaseUrl, gateway);
  EXPECT_EQ(state->tokenMode, "static");
  EXPECT_EQ(state->availableModels, (std::vector<std::string>{"m-a", "m-b"}));
  EXPECT_EQ(state->keyPath, path_to_text(state_file(kRouterSecretFile)));
  EXPECT_EQ(state->secretStorage, "dpapi");
  EXPECT_EQ(state->modelCatalogPath, path_to_text(state_file(kModelCatalogFile)));
  EXPECT_EQ(state->responsesProtocol, "sse");
  EXPECT_EQ(state->responsesVerifiedAt, saved["responsesVerifiedAt"].get<std::string>());
  EXPECT_EQ(state->transactionId, r.operationId);
  EXPECT_TRUE(codex_config_matches_state(paths_.codexConfigPath, *state));
  EXPECT_EQ(read_text(state_file(kModelCatalogFile)).find("m-b") != std::string::npos, true);

  const std::string sealed = read_text(state_file(kRouterSecretFile));
  EXPECT_EQ(sealed.find(kKey), std::string::npos);
  EXPECT_EQ(sealed.find("0123456789abcdef"), std::string::npos);
  auto secret = resolve_gateway_secret(state->tokenMode, state->keyPath, state->secretStorage);
  ASSERT_TRUE(secret.ok()) << secret.error();
  EXPECT_EQ(*secret, std::optional<std::string>(kKey));
  for (const auto& e : app_.events())
    EXPECT_EQ(to_compact_json(e.payload).find(kKey), std::string::npos);

  // The transaction was committed and is closed.
  EXPECT_FALSE(fs::exists(state_file(kActiveTransactionFile)));
  auto last = load_last_transaction(paths_.stateDir);
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->transactionId, r.operationId);
  EXPECT_EQ((*last)->status, TransactionStatus::Committed);
}

// A second run for the same gateway without a typed key keeps the saved key
// file as it is.
TEST_F(SetupRun, DataFoldersAre0700EvenUnderAnOpenUmask) {
  ASSERT_FALSE(fs::exists(home_.codex_home()));
  const mode_t old_mask = ::umask(000);
  const OperationResult r = run(options());
  ::umask(old_mask);
  ASSERT_TRUE(r.success) << (r.error ? r.error->technical.detail : "");

  const fs::path data = home_.local_app_data() / "Helmwise";
  std::vector<fs::path> folders{data};
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  for (const fs::path& expected : {paths_.stateDir, paths_.stateDir / "snapshots",
                                   paths_.stateDir / "snapshots" / r.operationId}) {
    EXPECT_NE(std::find(folders.begin(), folders.end(), expected), folders.end()) << expected;
  }
  // Codex's folder too, which the run made: whoever can write into it can
  // name Codex's token helper.
  folders.push_back(home_.codex_home());
  for (const fs::path& folder : folders) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST_F(SetupRun, RunWithoutTypedKeyReusesTheSavedKeyFile) {
  ASSERT_TRUE(run(options()).success);
  const std::string sealed = read_text(state_file(kRouterSecretFile));
  const auto before = *read_install_state(paths_.stateDir);

  const OperationResult r = run(options("m-b", ""));
  ASSERT_TRUE(r.success) << (r.error ? r.error->technical.detail : "");
  EXPECT_EQ(read_text(state_file(kRouterSecretFile)), sealed);
  auto after = *read_install_state(paths_.stateDir);
  EXPECT_EQ(after.model, "m-b");
  EXPECT_EQ(after.keyPath, before.keyPath);
  EXPECT_EQ(after.secretStorage, before.secretStorage);
  EXPECT_EQ(r.stages[4].details["keyProtected"], true);
}

// noAuth: no key on the wire, no key file, no auth command; a JSON answer
// with a request id. A later run without a key for that gateway opens the
// transaction, is refused in stage 5 and is rolled back.
TEST_F(SetupRun, NoAuthRunThenKeylessRunRollsBack) {
  gateway_.expect_no_key();
  gateway_.on_responses([](const test::RecordedRequest&) {
    return test::with_body(200, {{"Content-Type", "application/json"}, {"x-request-id", "req-7"}},
                           test::response_object("m-a"));
  });
  write_text(state_file(kRouterSecretFile), "old sealed bytes");

  SetupOptions no_auth = options("m-a", "sk-ignored-because-no-auth");
  no_auth.noAuth = true;
  const OperationResult r = run(no_auth);
  ASSERT_TRUE(r.success) << (r.error ? r.error->technical.detail : "");
  EXPECT_EQ(to_compact_json(r.stages[3].details),
            R"({"completed":true,"gateway":")" + gateway_.base_url() +
                R"(","model":"m-a","protocol":"json","requestId":"req-7"})");
  EXPECT_TRUE(logged("[OK] Protocol: json\n"));
  EXPECT_TRUE(logged("[OK] Request ID: req-7\n"));
  EXPECT_EQ(r.stages[4].details["keyProtected"], false);
  EXPECT_FALSE(fs::exists(state_file(kRouterSecretFile)));
  auto state = *read_install_state(paths_.stateDir);
  EXPECT_EQ(state.tokenMode, "none");
  EXPECT_FALSE(state.keyPath.has_value());
  EXPECT_FALSE(state.secretStorage.has_value());
  EXPECT_EQ(read_text(paths_.codexConfigPath).find(kTokenHelperSwitch), std::string::npos);
  for (const auto& req : gateway_.requests()) EXPECT_FALSE(req.header("Authorization"));

  const Files before = files();
  const OperationResult keyless = run(options("m-a", ""));
  EXPECT_FALSE(keyless.success);
  EXPECT_EQ(keyless.code, 1);
  EXPECT_EQ(stage_words(keyless).back(), "rollback:restored");
  EXPECT_EQ(keyless.error->stage, "configure_codex");
  EXPECT_EQ(keyless.error->technical.detail, kAccessKeyNeeded);
  EXPECT_EQ(files(), before);
}

TEST_F(SetupRun, UntrustedPackageStopsTheFirstStageWhateverInstallChatgptSays) {
  auto evidence = test::trusted_evidence(test::make_codex_executable(home_.root()));
  evidence["signatureKind"] = "Developer";
  standins_.set_scenario({{"powershell.exe", {{"evidence", test::evidence_response(evidence)}}}});

  for (bool install : {true, false}) {
    SCOPED_TRACE(install);
    test::RecordingApp app;
    SetupOptions o = options("m-a");
    o.installChatgpt = install;
    const OperationResult r = run_setup_pipeline(app, o);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(stage_words(r), std::vector<std::string>{"preflight:failed"});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->stage, "preflight");
    EXPECT_EQ(r.error->code, "APP_PACKAGE_UNTRUSTED");
    EXPECT_EQ(r.summary, r.error->title);
    EXPECT_EQ(r.stages[0].details["error"], to_json_value(*r.error));
    const auto lines = app.log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].rfind("[FAIL] " + std::string(kCodexPackageUntrusted) +
                                 "检测到 Codex 软件包，但签名类型不是 Microsoft Store",
                             0),
              0u);
    EXPECT_EQ(app.payloads("installer-stage").size(), 2u);
  }
  // Nothing but the two folders.
  EXPECT_EQ(files(), Files(4));
  EXPECT_EQ(gateway_.request_count(), 0u);
}

// The package is missing: refused without permission to install, refused
// without winget, installed through winget when both are there.
TEST_F(SetupRun, MissingPackage) {
  standins_.set_scenario(nlohmann::json::object());
  {
    SetupOptions o = options("m-a");
    o.installChatgpt = false;
    const OperationResult r = run(o);
    EXPECT_EQ(stage_words(r), std::vector<std::string>{"preflight:failed"});
    EXPECT_EQ(r.error->technical.detail, kCodexMissingNoInstall);
  }
  {
    // Only PowerShell on PATH.
    const fs::path bin = home_.root() / "only-powershell";
    test::Standins::install_copy(bin, "powershell.exe");
    home_.set_env("PATH", bin.string());
    test::RecordingApp app;
    const OperationResult r = run_setup_pipeline(app, options("m-a"));
    EXPECT_EQ(stage_words(r), std::vector<std::string>{"preflight:failed"});
    EXPECT_EQ(r.error->technical.detail, kMissingWingetText);
    home_.set_env("PATH", test::Standins::bin_dir().string());
    fs::remove(standins_.dir() / "calls.jsonl");
  }
  {
    // Absent for the environment check and stage 2's first look, present
    // once winget has run.
    const auto exe = test::make_codex_executable(home_.root());
    standins_.set_scenario(
        {{"powershell.exe",
          {{"evidence",
            nlohmann::json::array({nlohmann::json::object(), nlohmann::json::object(),
                                   test::evidence_response(test::trusted_evidence(exe))})}}},
         {"winget", {{"stdout", nlohmann::json::array({"Installing Codex"})}}}});
    test::RecordingApp app;
    const OperationResult r = run_setup_pipeline(app, options("m-a"));
    ASSERT_TRUE(r.success) << (r.error ? r.error->technical.detail : "");
    EXPECT_EQ(r.stages[1].status, StageStatus::Complete);
    EXPECT_EQ(r.stages[1].message, "官方 Codex 已安装");
    EXPECT_EQ(r.stages[1].details["installer"]["productId"], "9PLM9XGG6VKS");
    auto lines = app.log_lines();
    EXPECT_EQ(lines[2], "[OK] Microsoft Store 官方安装渠道可用：winget\n");
    EXPECT_EQ(standins_.calls_of("winget").size(), 1u);
  }
}

// Without powershell.exe Codex is the CLI on PATH: missing, the first stage
// says how to get it (winget is never asked); present, every stage passes on
// its record and the second changes nothing.
TEST_F(SetupRun, CodexCliRoad) {
  const fs::path bin = test::use_codex_cli_road(home_);
  {
    const OperationResult r = run(options("m-a"));
    EXPECT_EQ(stage_words(r), std::vector<std::string>{"preflight:failed"});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->technical.detail, kCodexCliMissingText);
    EXPECT_EQ(r.error->code, "APP_NOT_INSTALLED");
    EXPECT_EQ(r.error->message, kCodexCliInstallGuidance);
    EXPECT_EQ(files(), Files(4));
  }
  test::codex_cli_script(bin / "codex");
  test::RecordingApp app;
  const OperationResult r = run_setup_pipeline(app, options("m-a"));
  ASSERT_TRUE(r.success) << (r.error ? r.error->technical.detail : "");
  EXPECT_EQ(stage_words(r), (std::vector<std::string>{
                                "preflight:complete", "install_chatgpt:skipped",
                                "validate_router:complete", "validate_router_response:complete",
                                "configure_codex:complete", "verify:complete"}));
  EXPECT_EQ(app.log_lines()[2], "[OK] Codex CLI · 0.177.3\n");
  EXPECT_EQ(to_compact_json(r.stages[1].details),
            R"({"detail":"Codex CLI · 0.177.3","version":"0.177.3"})");
  EXPECT_EQ(r.stages[5].details["app"], "Codex");
  EXPECT_TRUE(standins_.calls().empty());
}

// The chosen model must be one of the gateway's ids exactly; the failure
// text keeps the transport wording in the log but not in the error.
TEST_F(SetupRun, ModelTheGatewayDoesNotListFailsStageThree) {
  for (std::string model : {"M-A", "Transport(Transport x", "Bearer sk-leak-123"}) {
    SCOPED_TRACE(model);
    test::RecordingApp app;
    const OperationResult r = run_setup_pipeline(app, options(model));
    EXPECT_EQ(stage_words(r),
              (std::vector<std::string>{"preflight:complete", "install_chatgpt:skipped",
                                        "validate_router:failed"}));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->stage, "validate_router_models");
    EXPECT_EQ(r.code, 1);
    const std::string text = kModelNotListed + model + kModelNotListedTail;
    if (model == "Bearer sk-leak-123") {
      // A key inside a failure reaches neither the page nor the error.
      EXPECT_EQ(app.log_lines().back(),
                "[FAIL] " + std::string(kModelNotListed) + "Bearer [redacted]\n");
      for (const auto& e : app.events()) {
        EXPECT_EQ(to_compact_json(e.payload).find("sk-leak-123"), std::string::npos);
      }
      continue;
    }
    EXPECT_EQ(app.log_lines().back(), "[FAIL] " + text + "\n");
    if (model == "M-A") {
      EXPECT_EQ(r.error->technical.detail, text);
    } else {
      EXPECT_EQ(r.error->technical.detail.find("Transport(Transport"), std::string::npos);
      EXPECT_NE(r.error->technical.detail.find("连接错误( x"), std::string::npos);
    }
  }
  EXPECT_EQ(files(), Files(4));
}

// A model id from the gateway is data: quotes and line breaks in it cannot
// add keys to Codex's settings, nor lines to the progress log. With no model
// chosen the smallest id is taken.
TEST_F(SetupRun, HostileModelIdIsWrittenAsOneEscapedString) {
  const std::string hostile = "a\"\nmodel_provider = \"evil\"\n[x]";
  test::serve_models_and_responses(gateway_, {"z-model", hostile});
  const OperationResult r = run(options());
  ASSERT_TRUE(r.success) << (r.error ? r.error->technical.detail : "");
  EXPECT_TRUE(logged("[OK] Model: a\"\\nmodel_provider = \"evil\"\\n[x]\n"));
  auto state = *read_install_state(paths_.stateDir);
  EXPECT_EQ(state.model, hostile);
  EXPECT_TRUE(codex_config_matches_state(paths_.codexConfigPath, state));
  EXPECT_EQ(read_text(paths_.codexConfigPath).find("\nmodel_provider = \"evil\""),
            std::string::npos);
}

// A failing probe after an earlier successful setup for the same gateway and
// model takes the saved Responses proof away.
TEST_F(SetupRun, FailedProbeRevokesTheEarlierProof) {
  ASSERT_TRUE(run(options("m-a")).success);
  gateway_.on_responses(test::error_reply(500, "upstream exploded"));

  test::RecordingApp app;
  const OperationResult r = run_setup_pipeline(app, options("m-a"));
  EXPECT_EQ(stage_words(r).back(), "validate_router_response:failed");
  EXPECT_EQ(r.stages.size(), 4u);
  EXPECT_EQ(r.error->stage, "validate_router_response");
  auto lines = app.log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[INFO] Previous Responses verification invalidated\n");
  EXPECT_EQ(lines.back().rfind("[FAIL] ", 0), 0u);
  auto state = *read_install_state(paths_.stateDir);
  EXPECT_FALSE(state.responsesVerifiedAt.has_value());
  EXPECT_FALSE(state.responsesProtocol.has_value());
  EXPECT_EQ(state.model, "m-a");
}

const Files kBefore = {
    "model = \"mine\"\r\n[profiles.x]\nname = \"ü\"\r\n",
    "{ not the state file",
    "[]\n",
    std::string("\0sealed\xff", 8),
};

TEST_F(SetupRun, WriteFailureInStageFiveRollsBackEveryFile) {
  put_files(kBefore);
  test::ScopedFaultHook fault({"rename", "config.toml", EIO, 1});
  const OperationResult r = run(options("m-a"));

  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(stage_words(r).back(), "rollback:restored");
  EXPECT_EQ(stage_words(r)[4], "configure_codex:failed");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->stage, "configure_codex");
  EXPECT_EQ(r.summary, r.error->title);
  EXPECT_EQ(files(), kBefore);

  // The rollback's events and lines, in their order.
  auto events = app_.events();
  std::vector<std::string> tail;
  for (std::size_t i = events.size() - 6; i < events.size(); ++i) {
    const auto& e = events[i];
    tail.push_back(e.name == "installer-log" ? e.payload.get<std::string>()
                                             : e.name + ":" + e.payload.value("stage", "") + ":" +
                                                   e.payload.value("status", ""));
  }
  ASSERT_EQ(tail.size(), 6u);
  EXPECT_EQ(tail[0], "installer-stage:configure_codex:failed");
  EXPECT_EQ(tail[1], "installer-stage:rollback:running");
  EXPECT_EQ(tail[2], "[ROLLBACK] Restoring configuration snapshot\n");
  EXPECT_EQ(tail[3], "installer-stage:rollback:restored");
  EXPECT_EQ(tail[4], "[ROLLBACK] Configuration restored\n");
  EXPECT_EQ(tail[5], "installer-finished::");
  EXPECT_EQ(app_.log_lines()[app_.log_lines().size() - 3].rfind("[FAIL] ", 0), 0u);

  auto stages = app_.payloads("installer-stage");
  const json::Value& running = stages[stages.size() - 2];
  EXPECT_EQ(running["message"], "正在恢复写入前的设置");
  EXPECT_EQ(running["current"], 6);
  EXPECT_EQ(running["total"], 6);
  const StageEvent& restored = r.stages.back();
  EXPECT_EQ(restored.message, "已自动恢复写入前的设置");
  EXPECT_TRUE(restored.recoverable);
  EXPECT_EQ(restored.details, running["details"]);
  EXPECT_EQ(restored.details["transactionId"], r.operationId);
  const fs::path manifest = paths_.stateDir / kSnapshotsFolder / r.operationId / kManifestFile;
  EXPECT_EQ(restored.details["manifestPath"], path_to_text(manifest));

  auto last = load_last_transaction(paths_.stateDir);
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->status, TransactionStatus::RolledBack);
  EXPECT_FALSE(fs::exists(state_file(kActiveTransactionFile)));
}

// A config.toml that links into a dotfiles folder stays that link through a
// setup, a setup rolled back and a restore; the file at its end holds each
// time what the step leaves, and no temp file stays on either side.
TEST_F(SetupRun, LinkedConfigTomlStaysALinkThroughSetupRollbackAndRestore) {
  const fs::path dotfiles = home_.root() / "dotfiles" / "codex";
  const fs::path end = dotfiles / "config.toml";
  const std::string mine = "model = \"mine\"\n[profiles.x]\nmodel = \"y\"\n";
  write_text(end, mine);
  fs::create_directories(paths_.codexConfigPath.parent_path());
  const fs::path link_text = fs::relative(end, paths_.codexConfigPath.parent_path());
  fs::create_symlink(link_text, paths_.codexConfigPath);
  auto temp_files = [&] {
    std::vector<std::string> names;
    for (const fs::path& dir : {dotfiles, paths_.codexConfigPath.parent_path()}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".tmp") names.push_back(e.path().string());
      }
    }
    return names;
  };
  auto still_the_link = [&] {
    EXPECT_TRUE(fs::is_symlink(paths_.codexConfigPath));
    EXPECT_EQ(fs::read_symlink(paths_.codexConfigPath), link_text);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(end)));
    EXPECT_TRUE(temp_files().empty());
  };

  const OperationResult first = run(options("m-a"));
  ASSERT_TRUE(first.success) << (first.error ? first.error->technical.detail : "");
  still_the_link();
  const std::string configured = read_text(end);
  EXPECT_NE(configured.find("helmwise_router"), std::string::npos);
  EXPECT_NE(configured.find("[profiles.x]"), std::string::npos);

  {
    test::ScopedFaultHook fault({"rename", "config.toml", EIO, 1});
    const OperationResult failed = run(options("m-b"));
    EXPECT_EQ(stage_words(failed).back(), "rollback:restored");
  }
  still_the_link();
  EXPECT_EQ(read_text(end), configured);

  auto restored = restore_latest_configuration();
  ASSERT_TRUE(restored.ok()) << restored.error();
  still_the_link();
  EXPECT_EQ(read_text(end), mine);
}

TEST_F(SetupRun, FailedRollbackIsTheRunsError) {
  // The settings are written, the final check fails, and Codex's settings
  // cannot be put back.
  int calls = 0;
  gateway_.on_models([&calls](const test::RecordedRequest&) {
    return test::json(200, test::models_list(++calls == 1 ? std::vector<std::string>{"m-a", "m-b"}
                                                          : std::vector<std::string>{"m-b"}));
  });
  put_files(kBefore);
  int renames = 0;
  test::ScopedFaultHook fault([&renames](std::string_view step, const fs::path& path) {
    if (step != "rename" || path.filename() != "config.toml") return 0;
    return ++renames > 1 ? EIO : 0;
  });
  const OperationResult r = run(options("m-a"));

  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.code, 2);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "ROLLBACK_FAILED");
  EXPECT_EQ(r.error->stage, "rollback");
  EXPECT_EQ(r.summary, r.error->title);
  EXPECT_EQ(stage_words(r).back(), "rollback:failed");
  EXPECT_FALSE(r.stages.back().recoverable);
  EXPECT_EQ(r.stages.back().details["error"], to_json_value(*r.error));
  // The stage's own failure stays visible in its event.
  EXPECT_EQ(r.stages[5].details["error"]["stage"], "verify");
  EXPECT_EQ(app_.log_lines().back().rfind(std::string("[ROLLBACK FAILED] ") + kRollbackFailed, 0),
            0u);
  EXPECT_TRUE(fs::exists(state_file(kActiveTransactionFile)));
}

// A settings file the setup refuses for its content is left as it was: not
// rewritten with the same bytes, so the same file with the same time.
TEST_F(SetupRun, RefusedSettingsFileIsLeftAsItWas) {
  put_files(kBefore);
  const std::string refused = "model = \"x\"\n[a]\nk = 1\n[a]\n";
  write_text(paths_.codexConfigPath, refused);
  struct stat was {};
  ASSERT_EQ(::stat(paths_.codexConfigPath.c_str(), &was), 0);
  Files before = files();

  const OperationResult r = run(options("m-a"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(stage_words(r)[4], "configure_codex:failed");
  EXPECT_EQ(stage_words(r).back(), "rollback:restored");
  EXPECT_EQ(files(), before);
  struct stat is {};
  ASSERT_EQ(::stat(paths_.codexConfigPath.c_str(), &is), 0);
  EXPECT_EQ(is.st_ino, was.st_ino);
  EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
  EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
}

// The rollback put every file back but could not save its records: the run
// failed for its own reason (not "rollback failed"), the marker stays, and
// the next recovery finishes the records.
TEST_F(SetupRun, RollbackWhoseRecordsCannotBeSavedReportsTheRunsOwnFailure) {
  put_files(kBefore);
  int manifest_renames = 0;
  {
    test::ScopedFaultHook fault([&](std::string_view step, const fs::path& path) {
      if (step != "rename") return 0;
      if (path.filename() == "config.toml") return EIO;
      // Opening, "writing", then the rollback's.
      if (path.filename() == kManifestFile) return ++manifest_renames >= 3 ? ENOSPC : 0;
      return 0;
    });
    const OperationResult r = run(options("m-a"));
    EXPECT_EQ(r.code, 1);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->stage, "configure_codex");
    EXPECT_EQ(stage_words(r).back(), "rollback:restored");
    EXPECT_TRUE(r.stages.back().recoverable);
    ASSERT_GE(app_.log_lines().size(), 2u);
    const auto lines = app_.log_lines();
    EXPECT_EQ(lines[lines.size() - 2], "[ROLLBACK] Configuration restored\n");
    EXPECT_EQ(lines.back().rfind("[ROLLBACK] Transaction record left for the next recovery: ", 0),
              0u)
        << lines.back();
  }
  EXPECT_GE(manifest_renames, 3);
  EXPECT_EQ(files(), kBefore);
  EXPECT_TRUE(fs::exists(state_file(kActiveTransactionFile)));
  EXPECT_FALSE(has_failed_rollback(paths_.stateDir));

  auto recovered =
      recover_interrupted_transaction(paths_.stateDir, managed_file_set(paths_), "2026-01-02");
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  ASSERT_TRUE(recovered->has_value());
  EXPECT_EQ((*recovered)->status, TransactionStatus::RolledBack);
  EXPECT_FALSE(fs::exists(state_file(kActiveTransactionFile)));
  EXPECT_EQ(files(), kBefore);
}

// What Codex's token helper prints for the settings in config.toml (run as
// Codex runs it, with the real executable), and the gateway they name.
struct CodexHelperRun {
  std::string base_url;
  int code = -1;
  std::string out;
  std::string err;
};
CodexHelperRun run_codex_helper(const fs::path& config_toml) {
  CodexHelperRun r;
  auto doc = toml_edit::parse(read_text(config_toml));
  if (!doc) {
    ADD_FAILURE() << doc.error();
    return r;
  }
  auto provider = (*doc)["model_providers"]["helmwise_router"];
  r.base_url = provider["base_url"].value_or(std::string());
  std::vector<std::string> args;
  if (const toml::array* list = provider["auth"]["args"].as_array()) {
    for (const toml::node& a : *list) args.push_back(a.value_or(std::string()));
  }
  auto run = os::run_captured({HELMWISE_EXE, args}, std::chrono::seconds(60), 1 << 20);
  r.code = run.status && !run.status->signaled ? run.status->code_or_signal : -1;
  r.out = run.out;
  r.err = run.err;
  return r;
}

// A second setup (gateway B, key B) whose catalog cannot be written, and
// whose rollback cannot put the first key back: Codex's settings still name
// gateway A while the key file holds key B. The token helper gives Codex no
// key then, not key B for gateway A.
TEST_F(SetupRun, FailedRollbackNeverHandsTheOtherRunsKeyToTheOldGateway) {
  ASSERT_TRUE(run(options("m-a")).success);
  test::FakeGateway b;
  const std::string key_b = "sk-second-gateway-key-42";
  b.expect_key(key_b);
  test::serve_models_and_responses(b, {"m-a"});
  SetupOptions second;
  second.gateway = b.origin();
  second.key = key_b;
  auto normalized = normalize_setup_options(second);
  ASSERT_TRUE(normalized.ok());

  int key_writes = 0;
  OperationResult r;
  {
    test::ScopedFaultHook full([&](std::string_view step, const fs::path& path) {
      if (step != "create") return 0;
      const std::string name = path.filename().string();
      if (name.rfind(".models.json.", 0) == 0) return ENOSPC;
      if (name.rfind(".router-key.secret.", 0) == 0) return ++key_writes > 1 ? ENOSPC : 0;
      return 0;
    });
    r = run(*normalized);
  }
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.error ? r.error->code : "", "ROLLBACK_FAILED");
  EXPECT_GE(key_writes, 2);
  auto stored = read_gateway_key("static", path_to_text(state_file(kRouterSecretFile)), "dpapi");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->key, key_b);

  CodexHelperRun h = run_codex_helper(paths_.codexConfigPath);
  EXPECT_EQ(h.base_url, gateway_.base_url());
  EXPECT_EQ(h.code, 1);
  EXPECT_EQ(h.out, "");
  EXPECT_EQ(h.err, "Gateway secret was saved for another gateway\n");

  // Once there is room the next run's recovery puts key A back.
  auto recovered =
      recover_interrupted_transaction(paths_.stateDir, managed_file_set(paths_), "2026-01-02");
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  h = run_codex_helper(paths_.codexConfigPath);
  EXPECT_EQ(h.code, 0) << h.err;
  EXPECT_EQ(h.out, std::string(kKey) + "\n");
}

// The final check reads the key as the token helper gives it: one saved for
// another gateway than the saved state's is refused.
TEST_F(SetupRun, FinalCheckRefusesAKeySavedForAnotherGateway) {
  ASSERT_TRUE(run(options("m-a")).success);
  write_text(state_file(kRouterSecretFile),
             *dpapi_protect("helmwise-gateway-key-1\nhttp://127.0.0.1:9/v1\n" + std::string(kKey)));
  SetupRunContext ctx;
  auto outcome = stage_final_check(app_, ctx);
  EXPECT_EQ(outcome.ok() ? "<ok>" : outcome.error(),
            "Gateway secret was saved for another gateway");
}

// A key file an earlier version wrote names no gateway: a run that reuses it
// saves it again for its gateway, so the token helper gives it to the new
// settings. A key file that names another gateway than the saved state is
// not reused.
TEST_F(SetupRun, ReusedKeyFileIsBoundToItsGateway) {
  ASSERT_TRUE(run(options("m-a")).success);
  const fs::path key_file = state_file(kRouterSecretFile);
  write_text(key_file, *dpapi_protect(kKey));

  const OperationResult reused = run(options("m-b", ""));
  ASSERT_TRUE(reused.success) << (reused.error ? reused.error->technical.detail : "");
  auto stored = read_gateway_key("static", path_to_text(key_file), "dpapi");
  ASSERT_TRUE(stored.ok() && stored->has_value()) << stored.error();
  EXPECT_EQ((*stored)->key, kKey);
  EXPECT_EQ((*stored)->gateway, gateway_.base_url());
  EXPECT_NE(read_text(paths_.codexConfigPath).find("\"--gateway=" + gateway_.base_url() + "\""),
            std::string::npos);

  write_text(key_file,
             *dpapi_protect("helmwise-gateway-key-1\nhttp://127.0.0.1:9/v1\n" + std::string(kKey)));
  const Files before = files();
  const std::size_t requests = gateway_.request_count();
  const OperationResult refused = run(options("m-a", ""));
  EXPECT_EQ(refused.code, 1);
  // The gateway calls already refuse it: nothing is sent, nothing written.
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->stage, "validate_router_models");
  EXPECT_EQ(refused.error->technical.detail, "Gateway secret was saved for another gateway");
  EXPECT_EQ(gateway_.request_count(), requests);
  EXPECT_EQ(files(), before);
}

// The gateway drops the model between stage 3 and the final check.
TEST_F(SetupRun, ModelGoneAtTheFinalCheckRollsBack) {
  int calls = 0;
  gateway_.on_models([&calls](const test::RecordedRequest&) {
    return test::json(200, test::models_list(++calls == 1 ? std::vector<std::string>{"m-a", "m-b"}
                                                          : std::vector<std::string>{"m-b"}));
  });
  put_files(kBefore);
  const OperationResult r = run(options("m-a"));
  EXPECT_EQ(stage_words(r).back(), "rollback:restored");
  EXPECT_EQ(stage_words(r)[5], "verify:failed");
  EXPECT_EQ(r.error->stage, "verify");
  EXPECT_EQ(r.error->technical.detail, kConfiguredModelGone);
  EXPECT_EQ(files(), kBefore);
}

// A transaction an ended process left open is rolled back before the run
// touches anything, and the line saying so comes before the config line.
TEST_F(SetupRun, InterruptedTransactionIsRecoveredFirst) {
  put_files(kBefore);
  {
    auto open = begin_transaction(paths_.stateDir, "left-behind", "configure",
                                  "2026-01-01T00:00:00Z", "0.9.16", managed_file_set(paths_));
    ASSERT_TRUE(open.ok()) << open.error();
    write_text(paths_.codexConfigPath, "half written");
  }  // the handle goes away as with a process that ended
  const OperationResult r = run(options("m-a"));
  ASSERT_TRUE(r.success) << (r.error ? r.error->technical.detail : "");
  auto lines = app_.log_lines();
  EXPECT_EQ(lines[1], "[RECOVERY] Interrupted transaction left-behind restored\n");
  EXPECT_EQ(lines[2].rfind("[OK] Codex config: ", 0), 0u);
  // The user's own settings survived both the recovery and the run.
  EXPECT_NE(read_text(paths_.codexConfigPath).find("[profiles.x]"), std::string::npos);
}

TEST_F(SetupRun, SaveStageRefusesWithoutMatchingEvidence) {
  std::optional<ResponsesProbeResult> other =
      ResponsesProbeResult{"sse", "m-b", std::nullopt, true};
  for (const auto& evidence : {std::optional<ResponsesProbeResult>{}, other}) {
    SetupRunContext ctx;
    ctx.operation_id = "op-1";
    ctx.options = options("m-a");
    ctx.models = {"m-a", "m-b"};
    ctx.responses_evidence = evidence;
    auto outcome = stage_save_settings(app_, ctx);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), kProbeNotDoneBeforeWrite);
    EXPECT_FALSE(ctx.transaction.has_value());
  }
  EXPECT_FALSE(fs::exists(paths_.stateDir / kSnapshotsFolder));
  EXPECT_EQ(files(), Files(4));
}

}  // namespace
}  // namespace helmwise
