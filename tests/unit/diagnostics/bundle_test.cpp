#include "diagnostics/bundle.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "common/app_paths.h"
#include "common/identifiers.h"
#include "common/secret_envelope.h"
#include "contracts/error_contract.h"
#include "contracts/failure_texts.h"
#include "contracts/recent_log.h"
#include "contracts/redaction.h"
#include "diagnostics/failure_texts.h"
#include "setup/gateway_secret.h"
#include "setup/install_state.h"
#include "support/fake_gateway.h"
#include "support/fault_hook.h"
#include "support/setup_fixture.h"
#include "support/temp_home.h"
#include "transactions/records.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;
using test::TempHome;

constexpr const char* kTime = "2026-03-04T05:06:07Z";

SystemOverview sample_overview(std::optional<std::string> gateway = std::nullopt) {
  SystemOverview o;
  o.overall = "ready";
  o.platform = "Linux";
  o.architecture = "x86_64";
  o.app = {.state = "installed",
           .installed = true,
           .name = "Codex",
           .version = "1.2.3",
           .detail = "Codex CLI · 1.2.3",
           .trusted = true,
           .source = "codex-cli"};
  o.router = {.state = "responses_verified",
              .reachable = true,
              .detail = "网关可用",
              .gateway = std::move(gateway),
              .model = "secret-model-name",
              .keyConfigured = true,
              .lastVerifiedAt = "2026-03-01T00:00:00Z"};
  o.config = {.state = "managed",
              .present = true,
              .path = "/home/someone/.codex/config.toml",
              .effectiveSource = "helmwise",
              .backupAvailable = true,
              .lastTransactionId = "tx-1"};
  return o;
}

struct Built {
  DiagnosticExportResult result;
  std::string archive;
};

Built build(const DiagnosticExportRequest& request = {},
            const SystemOverview& overview = sample_overview(),
            const std::optional<TransactionSummary>& tx = std::nullopt) {
  auto result =
      build_diagnostic_bundle(overview, tx, InstallPermissions{}, request, "0.9.16", kTime);
  EXPECT_TRUE(result.ok()) << (result ? "" : result.error());
  if (!result) return {};
  auto archive = base64_decode_strict(result->contentBase64);
  EXPECT_TRUE(archive.has_value());
  return {*result, archive.value_or("")};
}

struct Run {
  int code = -1;
  std::string out;
};

Run run(const std::string& command) {
  Run r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> chunk{};
  while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) r.out.append(chunk.data(), n);
  int status = pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The archive, written out and unpacked by Info-ZIP into a folder of its own.
class Unpacked {
 public:
  explicit Unpacked(const std::string& archive) {
    test::write_text(home_.root() / "bundle.zip", archive);
    fs::create_directories(dir());
    auto unpacked = run("unzip -q -o " + zip().string() + " -d " + dir().string());
    EXPECT_EQ(unpacked.code, 0) << unpacked.out;
  }
  fs::path zip() const { return home_.root() / "bundle.zip"; }
  fs::path dir() const { return home_.root() / "out"; }
  std::string file(const std::string& name) const { return test::read_text(dir() / name); }
  TempHome& home() { return home_; }

 private:
  TempHome home_;
};

json::Value status_of(const Built& built) {
  Unpacked unpacked(built.archive);
  return json::parse(unpacked.file("status.json")).value();
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_recent_log_for_tests(); }
  void TearDown() override { reset_recent_log_for_tests(); }
  TempHome env_;  // proxy variables unset, restored afterwards
};

TEST_F(BundleTest, SupportIdIsReusedWhenWellFormedAndReplacedOtherwise) {
  struct Case {
    std::string requested;
    std::optional<std::string> reused;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"  ca-1700000000-abcdef12 \t", "CA-1700000000-ABCDEF12"},
      {"CA-1700000000-ABCDEF12", "CA-1700000000-ABCDEF12"},
      {"CA-SHORT", std::nullopt},
      {"CA-1700000000-ABCDEF12/..", std::nullopt},
  };
  for (const auto& c : cases) {
    auto built = build({.supportId = c.requested});
    SCOPED_TRACE(c.requested);
    if (c.reused) {
      EXPECT_EQ(built.result.supportId, *c.reused);
    } else {
      EXPECT_NE(built.result.supportId, c.requested);
      EXPECT_TRUE(is_valid_support_id(built.result.supportId));
    }
    EXPECT_EQ(built.result.fileName, "diagnostics-" + built.result.supportId + ".zip");
    auto status = status_of(built);
    EXPECT_EQ(status["supportId"], built.result.supportId);
  }
}

TEST_F(BundleTest, LastErrorKeepsOnlyIdentifierCharactersAndAtMost64) {
  const std::string seventy(70, 'a');
  auto status = status_of(build({.errorCode = "ROUTER_错误 /x",
                                 .errorStage = seventy,
                                 .suggestedAction = "open.settings-v2_now"}));
  EXPECT_EQ(status["lastError"].dump(), R"({"code":"ROUTER_x","stage":")" + std::string(64, 'a') +
                                            R"(","suggestedAction":"open.settings-v2_now"})");

  EXPECT_TRUE(status_of(build({}))["lastError"].is_null());
  EXPECT_TRUE(status_of(build(
      {.errorCode = "错误", .errorStage = " / ", .suggestedAction = "。"}))["lastError"]
                  .is_null());
}

// The page's fields are masked before blanks are dropped and the cut is
// made: cleaned first, "Bearer <key>" and a long key would pass as one word
// no pattern knows.
TEST_F(BundleTest, LastErrorIsMaskedBeforeItIsCleaned) {
  const std::string key(80, 'k');  // no known prefix
  HeldSecrets held;
  held.hold(key);
  struct Case {
    std::string field;
    std::string cleaned;
  };
  const std::vector<Case> cases = {
      {"Bearer " + key, "Bearer[redacted]"},
      {key, "[redacted]"},
      {"Bearer zzzzzzzzzzzzzzzz", "Bearer[redacted]"},
      {"sk-live-abcdefgh12 x", "[redacted]x"},
      {"token=abc", "token[redacted]"},
      // A marker that does not fit within the 64 is left out whole.
      {std::string(60, 'a') + " " + key, std::string(60, 'a')},
      {std::string(54, 'a') + key, std::string(54, 'a') + "[redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto status =
        status_of(build({.errorCode = c.field, .errorStage = c.field, .suggestedAction = c.field}));
    for (const char* name : {"code", "stage", "suggestedAction"}) {
      EXPECT_EQ(status["lastError"][name], c.cleaned) << name;
    }
  }
}

TEST_F(BundleTest, EndpointHoldsOnlySchemeHostAndExplicitPort) {
  struct Case {
    std::optional<std::string> gateway;
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@Gate.Example:8443/v1/x?q=1",
       R"({"protocol":"https","host":"gate.example","port":8443})"},
      {"https://gate.example:443/v1", R"({"protocol":"https","host":"gate.example","port":null})"},
      {"http://127.0.0.1:11434/v1", R"({"protocol":"http","host":"127.0.0.1","port":11434})"},
      {"ftp://gate.example/v1", "null"},
      {"not a url", "null"},
      {std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway.value_or("(none)"));
    auto status = status_of(build({}, sample_overview(c.gateway)));
    EXPECT_EQ(status["router"]["endpoint"].dump(), c.endpoint);
  }
}

TEST_F(BundleTest, StatusHasEveryKeyInOrderAndNoValuesOfVariables) {
  for (const char* name : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE"}) env_.set_env(name, std::nullopt);
  env_.set_env("HTTPS_PROXY", "");
  env_.set_env("NO_PROXY", "internal.example");
  env_.set_env("CURL_CA_BUNDLE", "/etc/private-ca.pem");
  TransactionSummary tx;
  tx.transactionId = "tx-9";
  tx.operation = "configure_codex";
  tx.status = TransactionStatus::RolledBack;
  tx.manifestPath = "/home/someone/state/manifest.json";
  tx.failure = "写入失败 Authorization: Bearer abcdefghijklmnop";
  auto built = build({}, sample_overview("https://gate.example/v1"), tx);
  Unpacked unpacked(built.archive);
  const std::string text = unpacked.file("status.json");
  auto status = json::parse(text).value();

  std::vector<std::string> keys;
  for (const auto& [key, _] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "supportId", "generatedAt", "helmwise",
                                            "officialApp", "config", "router", "environment",
                                            "lastTransaction", "lastError"}));
  EXPECT_EQ(status["generatedAt"], kTime);
  EXPECT_EQ(status["helmwise"].dump(),
            R"({"version":"0.9.16","platform":"Linux","architecture":"x86_64"})");
  EXPECT_EQ(
      status["config"].dump(),
      R"({"state":"managed","effectiveSource":"helmwise","backupAvailable":true,"lastTransactionId":"tx-1"})");
  EXPECT_EQ(status["environment"]["proxyVariablesPresent"].dump(), R"(["HTTPS_PROXY","NO_PROXY"])");
  EXPECT_EQ(status["environment"]["caVariablesPresent"].dump(), R"(["CURL_CA_BUNDLE"])");
  EXPECT_EQ(status["lastTransaction"]["status"], "rolled_back");
  EXPECT_TRUE(status["lastTransaction"]["completedAt"].is_null());
  EXPECT_EQ(status["lastTransaction"]["failure"].get<std::string>().find("abcdefghijklmnop"),
            std::string::npos);
  // Pretty-printed, two blanks per level, no final line break.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"schemaVersion\": 1");
  EXPECT_NE(text.back(), '\n');
  for (const char* never : {"internal.example", "private-ca", "config.toml", "secret-model-name",
                            "manifest.json", "/v1"}) {
    EXPECT_EQ(text.find(never), std::string::npos) << never;
  }
}

TEST_F(BundleTest, ProxyVariablesOfBothCasesAreListedByName) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::string listed;
  };
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{{"https_proxy", "http://proxy.example:3128"}}, R"(["https_proxy"])"},
      {{{"no_proxy", ""}, {"HTTP_PROXY", "x"}}, R"(["HTTP_PROXY","no_proxy"])"},
      {{{"all_proxy", "a"},
        {"NO_PROXY", "b"},
        {"http_proxy", "c"},
        {"ALL_PROXY", "d"},
        {"https_proxy", "e"},
        {"HTTPS_PROXY", "f"},
        {"no_proxy", "g"},
        {"HTTP_PROXY", "h"}},
       R"(["HTTP_PROXY","http_proxy","HTTPS_PROXY","https_proxy","ALL_PROXY","all_proxy","NO_PROXY","no_proxy"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed);
    TempHome env;  // every proxy variable unset
    for (const auto& [name, value] : c.set) env.set_env(name, value);
    auto built = build();
    Unpacked unpacked(built.archive);
    const std::string text = unpacked.file("status.json");
    EXPECT_EQ(json::parse(text).value()["environment"]["proxyVariablesPresent"].dump(), c.listed);
    EXPECT_EQ(text.find("proxy.example"), std::string::npos);
  }
}

// Progress lines are stored with their line feed: the file has exactly one
// after each line, and keeps the model, gateway and proxy lines as logged.
TEST_F(BundleTest, RecentLogIsTheBufferWithOneLineFeedPerLine) {
  EXPECT_EQ(Unpacked(build().archive).file("recent.log"), "No recent installer logs captured.\n");
  append_recent_log("[OK] Router: https://gate.example:8443/v1/tenant?x=1\n");
  append_recent_log("[OK] Model: secret-model-name\n");
  append_recent_log("[FAIL] 连接错误(via proxy http://proxy.example:3128: refused)\n");
  append_recent_log("a line without its own\n\n");
  append_recent_log("");
  append_recent_log(std::string(8193, 'x') + "\n");  // cut, marker last
  EXPECT_EQ(Unpacked(build().archive).file("recent.log"),
            "[OK] Router: https://gate.example:8443/v1/tenant?x=1\n"
            "[OK] Model: secret-model-name\n"
            "[FAIL] 连接错误(via proxy http://proxy.example:3128: refused)\n"
            "a line without its own\n\n"
            "\n" +
                std::string(8192, 'x') + "...[truncated]\n");
}

// Each file is scanned where its texts come from: a redacted URL user info
// in the gateway's detail stops the export at status.json, one in the
// system's own platform texts at the manifest too.
TEST_F(BundleTest, SecretScanStopsStatusAndManifest) {
  SystemOverview overview = sample_overview();
  overview.router.detail = "fetch https://alice:hunter2@gate.example/v1 failed";
  auto refused = build_diagnostic_bundle(overview, std::nullopt, {}, {}, "0.9.16", kTime);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSecretInBundle + std::string("status.json") + kSecretInBundleTail);

  SystemOverview odd = sample_overview();
  odd.architecture = "x86_64 via https://bob@mirror.example";
  auto manifest =
      diagnostic_manifest(odd, "CA-1700000000-ABCDEF12", "0.9.16", kTime, "{}", "line\n");
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error(), kSecretInBundle + std::string("manifest.json") + kSecretInBundleTail);
  ASSERT_TRUE(
      diagnostic_manifest(sample_overview(), "CA-1700000000-ABCDEF12", "0.9.16", kTime, "{}", "")
          .ok());
}

TEST_F(BundleTest, RedactedUrlUserInfoInTheLogStopsTheExport) {
  append_recent_log("Authorization: Bearer abcdefghijklmnopqrstuvwxyz");
  ASSERT_TRUE(
      build_diagnostic_bundle(sample_overview(), std::nullopt, {}, {}, "0.9.16", kTime).ok())
      << "a redacted bearer token passes";

  append_recent_log("fetching https://alice:hunter2@gate.example/v1/models");
  auto refused = build_diagnostic_bundle(sample_overview(), std::nullopt, {}, {}, "0.9.16", kTime);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("recent.log"), std::string::npos) << refused.error();
  EXPECT_EQ(build_contract_error("diagnostics_export", refused.error()).code,
            "DIAGNOSTIC_SECRET_DETECTED");
}

// Info-ZIP and sha256sum, as support will use them, accept the archive.
TEST_F(BundleTest, InfoZipAndSha256sumAcceptTheArchive) {
  append_recent_log("step one done");
  auto built = build({.supportId = "CA-1700000000-ABCDEF12", .errorCode = "ROUTER_UNREACHABLE"});
  EXPECT_EQ(built.result.byteLength, built.archive.size());
  EXPECT_EQ(built.result.sha256, sha256_hex(built.archive));
  EXPECT_TRUE(built.result.savedPath.empty());

  Unpacked unpacked(built.archive);
  auto tested = run("unzip -t " + unpacked.zip().string());
  EXPECT_EQ(tested.code, 0) << tested.out;
  EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;

  // zipinfo -l: mode, version, os, size, type, csize, method, date, time, name.
  auto listed = run("zipinfo -l " + unpacked.zip().string());
  ASSERT_EQ(listed.code, 0) << listed.out;
  std::vector<std::string> names;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("-", 0) != 0) continue;
    std::istringstream fields(line);
    std::string mode, version, os_name, size, type, csize, method, date, time, name;
    fields >> mode >> version >> os_name >> size >> type >> csize >> method >> date >> time >> name;
    SCOPED_TRACE(line);
    EXPECT_EQ(mode, "-rw-------");
    EXPECT_EQ(os_name, "unx");
    EXPECT_EQ(method, "defN") << "Deflate at the default level";
    EXPECT_EQ(date, "80-Jan-01");
    EXPECT_EQ(time, "00:00");
    EXPECT_TRUE(!type.empty() && std::islower(static_cast<unsigned char>(type[0])))
        << "not encrypted: a lower-case type letter";
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "status.json", "recent.log",
                                             "checksums.txt"}));

  auto checked = run("cd " + unpacked.dir().string() + " && sha256sum -c checksums.txt");
  EXPECT_EQ(checked.code, 0) << checked.out;
  EXPECT_EQ(unpacked.file("checksums.txt").size(),
            3 * (64 + 2) + std::string("manifest.json\nstatus.json\nrecent.log\n").size());

  auto manifest = json::parse(unpacked.file("manifest.json")).value();
  EXPECT_EQ(manifest["files"].size(), 2u);
  EXPECT_EQ(manifest["files"][0]["name"], "status.json");
  EXPECT_EQ(manifest["files"][0]["bytes"], unpacked.file("status.json").size());
  EXPECT_EQ(manifest["files"][1]["sha256"], sha256_hex(unpacked.file("recent.log")));
  EXPECT_EQ(manifest["createdAt"], kTime);
}

// Secrets planted everywhere the bundle reads from leave no trace in any
// extracted byte.
TEST_F(BundleTest, PlantedSecretsReachNoExtractedByte) {
  const std::string gateway_key = "sk-gatewaykey0123456789";
  const std::string platform_key = "ck-platformkey987654321";
  const std::string bearer = "eyJhbGciOiJIUzI1NiJ9.plantedbearer";
  const std::string home = "/home/plantedperson";
  append_recent_log("request with Authorization: Bearer " + bearer);
  append_recent_log("saved key " + gateway_key + " and " + platform_key);
  append_recent_log("wrote " + home + "/.codex/config.toml");
  SystemOverview overview = sample_overview("https://carol:pa55word@gate.example:8443/v1");
  overview.app.detail = "found at " + home + "/bin/codex key=" + gateway_key;
  overview.router.detail = "网关拒绝 " + platform_key + " Bearer " + bearer;
  TransactionSummary tx;
  tx.transactionId = "tx-1";
  tx.operation = "configure_codex";
  tx.status = TransactionStatus::RollbackFailed;
  tx.failure = "could not write " + home + "/x with " + gateway_key;

  auto built = build({}, overview, tx);
  Unpacked unpacked(built.archive);
  std::string all;
  for (const char* name : {"manifest.json", "status.json", "recent.log", "checksums.txt"}) {
    all += unpacked.file(name);
  }
  for (const std::string& secret :
       {gateway_key, platform_key, bearer, home, std::string("carol"), std::string("pa55word")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

// A home outside /home (root's, a custom one) and a Codex folder elsewhere
// reach neither the status's texts nor the log.
TEST_F(BundleTest, HomeFoldersReachNeitherStatusNorLog) {
  struct Env {
    std::string home;
    std::string codex_home;
  };
  const std::vector<Env> envs = {
      {"/root", "/srv/codex/alice"},
      {"/opt/people/bob.smith", "/var/lib/codex-bob"},
      {env_.root().string() + "/carol home", env_.root().string() + "/elsewhere/carol-codex"},
  };
  for (const Env& env : envs) {
    SCOPED_TRACE(env.home);
    TempHome temp;
    temp.set_env("HOME", env.home);
    temp.set_env("CODEX_HOME", env.codex_home);
    reset_recent_log_for_tests();
    append_recent_log("[OK] Codex config: " + env.codex_home + "/config.toml\n");
    append_recent_log("[FAIL] 创建写入目录 " + env.home + "/.local/share/Helmwise 失败\n");
    SystemOverview overview = sample_overview();
    overview.app.detail = "Codex CLI · 1.2.3 (" + env.home + "/.local/bin/codex)";
    overview.router.detail = "读取 " + env.codex_home + "/auth.json 失败";
    TransactionSummary tx;
    tx.transactionId = "tx-2";
    tx.operation = "configure_codex";
    tx.status = TransactionStatus::RolledBack;
    tx.failure = "原子替换文件失败: " + env.codex_home + "/config.toml, " + env.home + "/x";

    auto built = build({}, overview, tx);
    Unpacked unpacked(built.archive);
    const std::string status = unpacked.file("status.json");
    const std::string log = unpacked.file("recent.log");
    for (const std::string& folder : {env.home, env.codex_home}) {
      EXPECT_EQ(status.find(folder), std::string::npos) << status;
      EXPECT_EQ(log.find(folder), std::string::npos) << log;
    }
    EXPECT_EQ(json::parse(status).value()["lastTransaction"]["failure"],
              "原子替换文件失败: $CODEX_HOME/config.toml, $HOME/x");
    EXPECT_EQ(log,
              "[OK] Codex config: $CODEX_HOME/config.toml\n"
              "[FAIL] 创建写入目录 $HOME/.local/share/Helmwise 失败\n");
  }
}

TEST_F(BundleTest, SaveCreatesDownloadsChecksAndReplaces) {
  const fs::path downloads = env_.root() / "no" / "such" / "Downloads";
  auto first = build({.supportId = "CA-1700000000-ABCDEF12"});
  ASSERT_TRUE(save_diagnostic_bundle(first.result, downloads).ok());
  const fs::path saved = downloads / first.result.fileName;
  EXPECT_EQ(first.result.savedPath, saved.string());
  EXPECT_EQ(test::read_text(saved), first.archive);

  append_recent_log("a later line");
  auto second = build({.supportId = "CA-1700000000-ABCDEF12"});
  ASSERT_EQ(second.result.fileName, first.result.fileName);
  ASSERT_TRUE(save_diagnostic_bundle(second.result, downloads).ok());
  EXPECT_EQ(test::read_text(saved), second.archive);
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1);
}

// The bundle is handed on, not managed: a link planted at its name is
// replaced, the file it pointed at stays as it was, and the saved file is
// the user's alone whatever stood there.
TEST_F(BundleTest, SaveReplacesALinkAtItsNameAndKeepsTheFilePrivate) {
  const fs::path downloads = env_.root() / "Downloads";
  const fs::path other = env_.root() / "someone-elses.txt";
  test::write_text(other, "precious");
  fs::permissions(other, fs::perms(0644));
  auto built = build({.supportId = "CA-1700000000-ABCDEF12"});
  const fs::path target = downloads / built.result.fileName;
  fs::create_directories(downloads);
  fs::create_symlink(other, target);

  ASSERT_TRUE(save_diagnostic_bundle(built.result, downloads).ok());
  EXPECT_EQ(test::read_text(other), "precious");
  EXPECT_EQ(fs::status(other).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
  EXPECT_EQ(test::read_text(target), built.archive);

  fs::permissions(target, fs::perms(0644));
  ASSERT_TRUE(save_diagnostic_bundle(built.result, downloads).ok());
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600)) << "a readable file replaced";
}

// What is read back after the save is what was meant: a read that fails, or
// a disk that hands back other bytes, fails the export and leaves no path.
TEST_F(BundleTest, SaveReadsTheFileBackAndChecksIt) {
  const fs::path downloads = env_.root() / "Downloads";
  auto base = build({.supportId = "CA-1700000000-ABCDEF12"}).result;
  struct Case {
    std::string name;
    test::ScopedFaultHook::Hook hook;
    std::string text;
  };
  const std::string bundle_name = base.fileName;
  const std::vector<Case> cases = {
      {"the read fails",
       [&](std::string_view step, const fs::path& path) {
         return step == "read" && path.filename() == bundle_name ? EIO : 0;
       },
       kSavedBundleReadFailed + std::string(std::strerror(EIO))},
      {"the bytes differ",
       [&](std::string_view step, const fs::path& path) {
         if (step == "read" && path.filename() == bundle_name) test::write_text(path, "PK");
         return 0;
       },
       kBundleCheckAfterWriteFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticExportResult result = base;
    Status saved;
    {
      test::ScopedFaultHook hook(c.hook);
      saved = save_diagnostic_bundle(result, downloads);
    }
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), c.text);
    EXPECT_TRUE(result.savedPath.empty());
  }
}

// Exports side by side with one support id: the file is always one of the
// complete bundles, and no temp file stays behind.
TEST_F(BundleTest, ConcurrentExportsLeaveOneCompleteBundle) {
  const fs::path downloads = env_.root() / "Downloads";
  append_recent_log("shared line\n");
  constexpr int kExports = 4;
  std::vector<std::string> archives(kExports);
  std::vector<std::string> failures(kExports);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kExports; ++i) {
      threads.emplace_back([&, i] {
        DiagnosticExportRequest request{.supportId = "CA-1700000000-ABCDEF12",
                                        .errorCode = "CODE_" + std::to_string(i)};
        auto built =
            build_diagnostic_bundle(sample_overview(), std::nullopt, {}, request, "0.9.16", kTime);
        if (!built) {
          failures[i] = built.error();
          return;
        }
        if (Status saved = save_diagnostic_bundle(*built, downloads); !saved) {
          failures[i] = saved.error();
          return;
        }
        archives[i] = *base64_decode_strict(built->contentBase64);
      });
    }
  }
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  const std::string saved = test::read_text(downloads / "diagnostics-CA-1700000000-ABCDEF12.zip");
  EXPECT_NE(std::find(archives.begin(), archives.end(), saved), archives.end());
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1);
}

TEST_F(BundleTest, SaveRefusesContentThatDoesNotMatchItsFigures) {
  const fs::path downloads = env_.root() / "Downloads";
  auto base = build().result;
  struct Case {
    std::string name;
    void (*spoil)(DiagnosticExportResult&);
    std::string text;
  };
  const std::vector<Case> cases = {
      {"padding missing", [](DiagnosticExportResult& r) { r.contentBase64.pop_back(); },
       kBundleEncodingInvalid},
      {"length", [](DiagnosticExportResult& r) { r.byteLength += 1; },
       kBundleCheckBeforeWriteFailed},
      {"digest", [](DiagnosticExportResult& r) { r.sha256[0] = r.sha256[0] == '0' ? '1' : '0'; },
       kBundleCheckBeforeWriteFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticExportResult spoiled = base;
    c.spoil(spoiled);
    auto saved = save_diagnostic_bundle(spoiled, downloads);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().rfind(c.text, 0), 0u) << saved.error();
    EXPECT_TRUE(spoiled.savedPath.empty());
    EXPECT_FALSE(fs::exists(downloads / base.fileName));
  }
}

TEST_F(BundleTest, PermissionsReportExistenceAndOwnerWriteBit) {
  const fs::path config_dir = env_.root() / "codex";
  const fs::path state_dir = env_.root() / "state";
  EXPECT_EQ(check_install_permissions(config_dir / "config.toml", state_dir), InstallPermissions{});
  fs::create_directories(config_dir);
  fs::create_directories(state_dir);
  fs::permissions(state_dir, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(check_install_permissions(config_dir / "config.toml", state_dir),
            (InstallPermissions{.configParentExists = true,
                                .configParentReadOnly = false,
                                .installRootExists = true,
                                .installRootReadOnly = true}));
  EXPECT_EQ(check_install_permissions("config.toml", state_dir).configParentExists, false);
  fs::permissions(state_dir, fs::perms::owner_all);
}

// The export's status read uses the saved gateway key; a request field
// that carries it is masked although no pattern knows the key.
TEST_F(BundleTest, ExportMasksTheSavedKeyInTheRequestFields) {
  const std::string key = "Zq7vN2pLx9WkT4bH0000";
  auto paths = resolve_app_paths();
  ASSERT_TRUE(paths.ok()) << paths.error();
  const fs::path key_file = paths->stateDir / kRouterSecretFile;
  fs::create_directories(paths->stateDir);
  test::FakeGateway gateway;
  gateway.on_models(test::json(200, test::models_list({"m-1"})));
  ASSERT_TRUE(
      save_install_state(paths->stateDir, test::router_install_state(gateway.base_url(), key_file))
          .ok());
  test::write_text(key_file, key);

  const fs::path downloads = env_.home() / "Downloads";
  auto exported = export_diagnostic_bundle({.errorCode = key, .errorStage = "x" + key}, downloads);
  ASSERT_TRUE(exported.ok()) << exported.error();
  EXPECT_EQ(gateway.requests().at(0).header("Authorization"), "Bearer " + key);
  auto status = status_of({*exported, test::read_text(downloads / exported->fileName)});
  EXPECT_EQ(status["lastError"]["code"], "[redacted]");
  EXPECT_EQ(status["lastError"]["stage"], "x[redacted]");
}

TEST_F(BundleTest, ExportBuildsFromTheLiveStatusAndSaves) {
  const fs::path downloads = env_.home() / "Downloads";
  auto exported = export_diagnostic_bundle({.errorCode = "X"}, downloads);
  ASSERT_TRUE(exported.ok()) << exported.error();
  EXPECT_EQ(exported->savedPath, (downloads / exported->fileName).string());
  auto status = status_of({*exported, test::read_text(downloads / exported->fileName)});
  EXPECT_EQ(status["lastError"]["code"], "X");
  EXPECT_TRUE(status["lastTransaction"].is_null());
  EXPECT_EQ(status["environment"]["permissions"]["installRootExists"], false);
}

// The whole export with a custom home and a Codex folder outside it: the
// last transaction's failure as stored and the log name neither.
TEST_F(BundleTest, ExportMasksACustomHomeAndCodexFolder) {
  const fs::path codex_home = env_.root() / "elsewhere" / "codex";
  env_.set_env("CODEX_HOME", codex_home.string());
  const std::string home = env_.home().string();
  auto paths = resolve_app_paths();
  ASSERT_TRUE(paths.ok()) << paths.error();
  TransactionSummary tx;
  tx.transactionId = "tx-3";
  tx.operation = "configure_codex";
  tx.status = TransactionStatus::RolledBack;
  tx.manifestPath = (paths->stateDir / "manifest.json").string();
  tx.completedAt = kTime;
  tx.failure = "写入 " + paths->codexConfigPath.string() + " 失败; 备份 " + home + "/backup";
  ASSERT_TRUE(save_transaction_summary(paths->stateDir / kLastTransactionFile, tx).ok());
  append_recent_log("[OK] Codex config: " + paths->codexConfigPath.string() + "\n");

  const fs::path downloads = env_.root() / "downloads";
  auto exported = export_diagnostic_bundle({}, downloads);
  ASSERT_TRUE(exported.ok()) << exported.error();
  Unpacked unpacked(test::read_text(downloads / exported->fileName));
  const std::string status = unpacked.file("status.json");
  for (const std::string& folder : {home, codex_home.string()}) {
    EXPECT_EQ(status.find(folder), std::string::npos) << status;
  }
  EXPECT_EQ(json::parse(status).value()["lastTransaction"]["failure"],
            "写入 $CODEX_HOME/config.toml 失败; 备份 $HOME/backup");
  EXPECT_EQ(unpacked.file("recent.log"), "[OK] Codex config: $CODEX_HOME/config.toml\n");
}

}  // namespace
}  // namespace helmwise
