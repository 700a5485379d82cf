/*
 * Exercises build_system_status against real state, key, settings and transaction files in a test
 * home, with a loopback gateway that records its requests. Some tests check how the saved state,
 * the key file and one live call become the reported router state. Others check that a status read
 * also rolls back a transaction an ended run left open, yet leaves one that is still at work.
 * StatusHome supplies the files and the gateway. A test prepares both before it asks for the
 * status, because the read itself can change files: it may restore managed files and remove the
 * marker and temp files.
 */
#include "diagnostics/system_status.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_write.h"
#include "os/fs.h"
#include "setup/codex_config.h"
#include "setup/install_state.h"
#include "setup/user_lock.h"
#include "support/fake_gateway.h"
#include "support/held_lock.h"
#include "support/setup_fixture.h"
#include "support/standins.h"
#include "transactions/failure_texts.h"
#include "transactions/recovery.h"
#include "unit/transactions/tx_fixture.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;
using test::FakeGateway;
using test::TxHome;

constexpr const char* kStatusKey = "sk-status-key-0123";
// The machine facts are passed in, so the platform and architecture asserted below do not depend
// on the host that runs the tests.
const os::MachineFacts kWindows{"Windows", "x86_64"};

// A state folder and Codex folder with the stand-in Windows programs on PATH
// and a loopback gateway that the saved state can point at.
class StatusHome {
 public:
  // The initializer reads tx_.home(), so tx_ has to be constructed already; the declaration order
  // of the members below guarantees that.
  StatusHome() : standins_(tx_.home()) {}

  TxHome& tx() { return tx_; }
  FakeGateway& gateway() { return gateway_; }
  const fs::path& state_dir() const { return tx_.state_dir(); }
  fs::path key_path() const { return state_dir() / kRouterSecretFile; }

  // Scripts the powershell.exe reply with evidence for an executable created under the home's
  // root. The first test then expects the app to be reported as installed with a version.
  void codex_installed() {
    auto evidence = test::trusted_evidence(test::make_codex_executable(tx_.root()));
    standins_.set_scenario({{"powershell.exe", {{"evidence", test::evidence_response(evidence)}}}});
  }

  // The state carries the fake gateway's own address, so a status read that goes online ends at
  // gateway(), where the tests can count and inspect the request.
  InstallState saved_state() const {
    return test::router_install_state(gateway_.base_url(), key_path());
  }

  // config.json, the key file and matching Codex settings.
  void save(const InstallState& s) {
    // The ASSERT macros return from save() only, not from the calling test. A failed save is
    // recorded, and the test runs on with files partly written.
    ASSERT_TRUE(save_install_state(state_dir(), s).ok());
    // The key is padded with two spaces and a newline, while the tests expect exactly "Bearer
    // sk-status-key-0123", so the reader has to trim it. The file is written in the plain form
    // that names no gateway, whatever the token mode.
    test::write_text(key_path(), std::string("  ") + kStatusKey + "\n");
    std::optional<TokenHelperCommand> helper;
    // With token mode "none" the helper stays empty. Otherwise its arguments are the switch and
    // the state file without a gateway argument, which matches the plain key file written above.
    if (s.tokenMode != "none") {
      helper = TokenHelperCommand{"/opt/helmwise/helmwise",
                                  {kTokenHelperSwitch, path_to_text(state_dir() / "config.json")}};
    }
    ASSERT_TRUE(write_codex_config(tx_.paths().codexConfigPath, s, helper).ok());
  }

  // For tests in which the call has to succeed. On failure it records the error and returns an
  // empty overview, so the caller's checks still run without dereferencing a failed result. Tests
  // that need the error itself call build_system_status directly.
  SystemOverview status() {
    auto o = build_system_status(kWindows);
    EXPECT_TRUE(o.ok()) << o.error();
    return o.ok() ? *o : SystemOverview{};
  }

 private:
  // Must stay declared before standins_: members are built in declaration order and standins_
  // takes its folder from this one. Destruction runs the other way, so standins_ goes while the
  // home still exists.
  TxHome tx_;
  test::Standins standins_;
  FakeGateway gateway_;
};

// Covers a missing config.json and one that cannot be read as a state. Both have to give the same
// "not_configured" answer, with no gateway facts taken from the damaged file even though its
// address is real.
TEST(SystemStatus, WithoutAUsableSavedStateNothingIsAsked) {
  struct Case {
    const char* name;
    std::function<void(StatusHome&)> prepare;
  } cases[] = {
      {"no config.json", [](StatusHome&) {}},
      // Every key but tokenMode, and the gateway's real address in it.
      {"config.json that is not a state",
       [](StatusHome& h) {
         std::string text = serialize_install_state(h.saved_state());
         auto at = text.find("\"tokenMode\"");
         ASSERT_NE(at, std::string::npos);
         // The 11 characters are tokenMode with its two quotes. Renaming the key leaves valid JSON
         // with one required key missing, so it is the state that is refused and not the syntax.
         text.replace(at, 11, "\"tokenModus\"");
         test::write_text(h.state_dir() / "config.json", text);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusHome h;
    h.codex_installed();
    // The gateway is ready to answer, so the zero requests checked at the end mean that nothing
    // was asked, not that nothing could be reached.
    h.gateway().on_models(test::json(200, test::models_list({"m-1"})));
    c.prepare(h);
    SystemOverview o = h.status();
    EXPECT_EQ(o.router.state, "not_configured");
    EXPECT_EQ(o.router.detail, "尚未设置模型服务");
    EXPECT_FALSE(o.router.reachable);
    EXPECT_EQ(o.router.gateway, std::nullopt);
    EXPECT_EQ(o.router.model, std::nullopt);
    EXPECT_EQ(o.router.lastVerifiedAt, std::nullopt);
    EXPECT_FALSE(o.router.keyConfigured);
    // No settings file has been written in either case, so the config part has to say "missing"
    // while its path is still reported.
    EXPECT_FALSE(o.config.present);
    EXPECT_EQ(o.config.effectiveSource, "none");
    EXPECT_EQ(o.config.state, "missing");
    EXPECT_EQ(o.recommendedAction.id, "configure_router");
    EXPECT_EQ(o.platform, "Windows");
    EXPECT_EQ(o.architecture, "x86_64");
    EXPECT_EQ(o.config.path, path_to_text(h.tx().paths().codexConfigPath));
    EXPECT_EQ(o.app.state, "installed");
    EXPECT_EQ(o.app.version, "26.1203.1410.0");
    EXPECT_EQ(h.gateway().request_count(), 0u);
  }
}

// Each row changes the saved state or the gateway's reply and lists the whole expected outcome.
// The proof time in the state decides between "models_verified" and "responses_verified" when the
// call succeeds; when it fails, the state is "unreachable" but the old proof time is still
// reported.
TEST(SystemStatus, GatewayFactsFromTheSavedStateAndOneLiveCall) {
  const char* kProven = "2026-02-03T04:05:06Z";
  struct Case {
    const char* name;
    std::function<void(StatusHome&, InstallState&)> prepare;
    std::string detail;  // a prefix when it ends in "…"
    const char* router_state;
    const char* overall;
    std::optional<std::string> last_verified;
    bool key_configured;
    // Also steers the setup: 0 makes the loop delete the key file, so the read stops before any
    // call.
    std::size_t requests;
    std::optional<std::string> authorization;
  } cases[] = {
      {"key file missing",
       [](StatusHome& h, InstallState&) { h.gateway().on_models(test::json(200, "{}")); },
       "Read gateway secret: …", "unreachable", "blocked", std::nullopt, true, 0, std::nullopt},
      {"three models, no Responses proof",
       [](StatusHome& h, InstallState&) {
         // The ids are out of order and do not include the saved model "m-1". Only their number
         // reaches the expected text, here 3.
         h.gateway().on_models(test::json(200, test::models_list({"c", "a", "b"})));
       },
       "基础连接可用，发现 3 个模型；重新保存设置后可完成完整验证", "models_verified",
       "action_required", std::nullopt, true, 1, std::string("Bearer ") + kStatusKey},
      {"three models, Responses proven",
       [&](StatusHome& h, InstallState& s) {
         s.responsesVerifiedAt = kProven;
         h.gateway().on_models(test::json(200, test::models_list({"c", "a", "b"})));
       },
       "模型请求已验证，当前发现 3 个模型", "responses_verified", "ready", std::string(kProven),
       true, 1, std::string("Bearer ") + kStatusKey},
      {"gateway passes on a transport failure with a key in it",
       [&](StatusHome& h, InstallState& s) {
         s.responsesVerifiedAt = kProven;
         // The upstream text carries a key of its own, not the saved one. The expected detail
         // keeps the HTTP status and the cause but shows that key as [redacted].
         h.gateway().on_models(test::error_reply(
             502, "Transport(Transport { kind: Connect }) Bearer sk-upstream-secret"));
       },
       "GET /models 返回 HTTP 502：连接错误( { kind: Connect }) Bearer [redacted]", "unreachable",
       "blocked", std::string(kProven), true, 1, std::string("Bearer ") + kStatusKey},
      {"token mode none still asks, without a key",
       [](StatusHome& h, InstallState& s) {
         // The state drops the key path and storage together with the mode. save() still writes a
         // key file, so this row also shows that a key lying on disk is neither sent nor reported
         // when the state names none.
         s.tokenMode = "none";
         s.keyPath.reset();
         s.secretStorage.reset();
         h.gateway().expect_no_key();
         h.gateway().on_models(test::json(200, test::models_list({"a", "b", "c"})));
       },
       "基础连接可用，发现 3 个模型；重新保存设置后可完成完整验证", "models_verified",
       "action_required", std::nullopt, false, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusHome h;
    h.codex_installed();
    InstallState s = h.saved_state();
    // prepare edits the state in memory, so it has to run before save() writes it. The key file
    // can be removed only afterwards, because save() creates it.
    c.prepare(h, s);
    h.save(s);
    if (c.requests == 0) fs::remove(h.key_path());

    SystemOverview o = h.status();
    if (c.detail.ends_with("…")) {
      // The ellipsis takes 3 bytes in UTF-8, so size() - 3 cuts exactly that character and leaves
      // the fixed prefix. What follows the prefix is printed on failure but not compared.
      EXPECT_TRUE(o.router.detail.starts_with(c.detail.substr(0, c.detail.size() - 3)))
          << o.router.detail;
    } else {
      EXPECT_EQ(o.router.detail, c.detail);
    }
    // Holds for every row: whatever goes wrong, the saved key must not show up in text meant for
    // display.
    EXPECT_EQ(o.router.detail.find(kStatusKey), std::string::npos);
    EXPECT_EQ(o.router.state, c.router_state);
    EXPECT_EQ(o.overall, c.overall);
    EXPECT_EQ(o.router.reachable, std::string(c.router_state) != "unreachable");
    EXPECT_EQ(o.router.lastVerifiedAt, c.last_verified);
    // Follows the saved state and not the file: true in the row whose key file is gone, false with
    // mode "none" although the file is there.
    EXPECT_EQ(o.router.keyConfigured, c.key_configured);
    EXPECT_EQ(o.router.gateway, h.gateway().base_url());
    // The model is the saved one even when the gateway's list does not contain it.
    EXPECT_EQ(o.router.model, "m-1");
    EXPECT_TRUE(o.config.present);
    EXPECT_EQ(o.config.effectiveSource, "user");
    auto requests = h.gateway().requests();
    // An ASSERT, so that a wrong count stops the test here, before requests[0] is looked at.
    ASSERT_EQ(requests.size(), c.requests);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].path, "/v1/models");
      EXPECT_EQ(requests[0].header("Authorization"), c.authorization);
    }
  }
}

// A key file that another run saved for another gateway is never sent to
// the saved one.
TEST(SystemStatus, AKeySavedForAnotherGatewayIsNotSent) {
  StatusHome h;
  h.codex_installed();
  h.gateway().on_models(test::json(200, test::models_list({"a"})));
  h.save(h.saved_state());
  // Replaces the plain key written by save() with the three-line form: a format line, the gateway
  // the key belongs to, the key. The address differs from the fake gateway's, so the key must be
  // refused before any request.
  test::write_text(h.key_path(), "helmwise-gateway-key-1\nhttp://127.0.0.1:9/v1\nsk-other-run\n");

  SystemOverview o = h.status();
  EXPECT_TRUE(h.gateway().requests().empty());
  EXPECT_EQ(o.router.state, "unreachable");
  EXPECT_EQ(o.router.detail.find("sk-other-run"), std::string::npos);
}

// The key is judged as the token helper will judge it: settings that hand
// the helper a gateway take only a key saved for that gateway, and settings
// of an earlier version (no gateway argument) only a key file of theirs.
TEST(SystemStatus, TheKeyIsJudgedAsTheTokenHelperWillJudgeIt) {
  const char* kProven = "2026-02-03T04:05:06Z";
  // The four rows are the combinations of key file and settings with and without a gateway. The
  // two where both agree send the key; the two mixed ones are refused, each with its own text.
  struct Case {
    const char* name;
    bool key_names_gateway;
    bool settings_name_gateway;
    const char* refusal;  // nullptr: the key is sent
  } cases[] = {
      {"earlier key file, settings with the gateway", false, true, kKeyWithoutGateway},
      {"earlier key file, earlier settings", false, false, nullptr},
      {"key and settings of this version", true, true, nullptr},
      {"key of this version, earlier settings", true, false, kKeyForAnotherGateway},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusHome h;
    h.codex_installed();
    h.gateway().on_models(test::json(200, test::models_list({"a"})));
    InstallState s = h.saved_state();
    s.responsesVerifiedAt = kProven;
    h.save(s);
    if (c.key_names_gateway) {
      // The second line is the saved state's own gateway, so a refusal in these rows comes from
      // the form of the settings and not from a different address.
      test::write_text(h.key_path(),
                       "helmwise-gateway-key-1\n" + s.gatewayBaseUrl + "\n" + kStatusKey + "\n");
    }
    // Starts with the arguments save() already used; the rewrite below differs from them only when
    // the gateway argument is added.
    std::vector<std::string> args{kTokenHelperSwitch, path_to_text(h.state_dir() / "config.json")};
    if (c.settings_name_gateway) {
      args.push_back(std::string(kTokenHelperGatewayPrefix) + s.gatewayBaseUrl);
    }
    ASSERT_TRUE(write_codex_config(h.tx().paths().codexConfigPath, s,
                                   TokenHelperCommand{"/opt/helmwise/helmwise", args})
                    .ok());

    SystemOverview o = h.status();
    // A refused key still counts as configured, so the refusal has to be read from the router
    // state and the detail.
    EXPECT_TRUE(o.router.keyConfigured);
    if (c.refusal) {
      EXPECT_EQ(o.router.state, "unreachable");
      EXPECT_EQ(o.router.detail, c.refusal);
      EXPECT_NE(o.overall, "ready");
      EXPECT_TRUE(h.gateway().requests().empty());
    } else {
      EXPECT_EQ(o.router.state, "responses_verified") << o.router.detail;
      ASSERT_EQ(h.gateway().requests().size(), 1u);
      EXPECT_EQ(h.gateway().requests()[0].header("Authorization"),
                std::string("Bearer ") + kStatusKey);
    }
  }
}

// With a stored key Codex gets it only through the token helper's auth
// table: settings without it have changed, and the status is not "ready".
TEST(SystemStatus, SettingsWithoutTheAuthTableAreNotReady) {
  StatusHome h;
  h.codex_installed();
  InstallState s = h.saved_state();
  s.responsesVerifiedAt = "2026-02-03T04:05:06Z";
  h.save(s);
  h.gateway().on_models(test::json(200, test::models_list({"m-1"})));
  // Establishes "ready" first, so that the later change can come only from the table removed
  // below.
  ASSERT_TRUE(h.status().ready());

  const fs::path config = h.tx().paths().codexConfigPath;
  std::string text = test::read_text(config);
  const auto auth = text.find("[model_providers.helmwise_router.auth]");
  ASSERT_NE(auth, std::string::npos);
  // Cuts from the auth header to the end of the file. The provider table before it stays, so the
  // settings still name the gateway but no longer give Codex a way to the key.
  test::write_text(config, text.substr(0, auth));
  SystemOverview o = h.status();
  EXPECT_FALSE(o.ready());
  EXPECT_FALSE(o.config.present);
  EXPECT_EQ(o.config.state, "missing");
  EXPECT_EQ(o.recommendedAction.id, "configure_router");
}

TEST(SystemStatus, AFailedRecoveryBlocksWithoutFailingTheCall) {
  StatusHome h;
  h.codex_installed();
  h.save(h.saved_state());
  h.gateway().on_models(test::json(200, test::models_list({"m-1"})));
  // The marker is not valid JSON, so the recovery cannot tell which transaction to roll back and
  // has to fail.
  test::write_text(h.tx().marker(), "{ not a marker");

  SystemOverview o = h.status();
  EXPECT_EQ(o.config.state, "rollback_failed");
  EXPECT_TRUE(o.config.present);
  EXPECT_EQ(o.overall, "blocked");
  EXPECT_EQ(o.recommendedAction, (RecommendedAction{"open_diagnostics", "查看恢复详情"}));
  // The failed recovery must leave the marker where it is; without it the next read would find
  // nothing open and the block would vanish unresolved.
  EXPECT_TRUE(fs::exists(h.tx().marker()));
}

TEST(SystemStatus, LastTransactionAndBackupNeverFailTheCall) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(StatusHome&)> prepare;  // the expected id
    bool backup;
    // An errno value for reading the last transaction's record; 0 installs no fault.
    int read_fault;
  } cases[] = {
      {"nothing yet", [](StatusHome&) { return std::optional<std::string>(); }, false, 0},
      {"a committed change",
       [](StatusHome& h) {
         return std::optional<std::string>(h.tx().commit_change(test::state_after()));
       },
       true, 0},
      {"summary that does not parse",
       [](StatusHome& h) {
         test::write_text(h.tx().last(), "[1, 2");
         return std::optional<std::string>();
       },
       false, 0},
      {"summary that cannot be read",
       [](StatusHome& h) {
         // The change is really committed and only its record becomes unreadable. The id is lost
         // but the backup is still reported, so the two facts do not hang on the same file.
         h.tx().commit_change(test::state_after());
         return std::optional<std::string>();
       },
       true, EACCES},
      {"only a snapshot of the single-file form",
       [](StatusHome& h) {
         // No transaction was ever run here: this one file in the state folder is enough for a
         // backup to be reported, while the transaction id stays empty.
         test::write_text(
             h.state_dir() / "snapshot.1700000000.json",
             R"({"version":"0.8.0","timestamp":"1700000000","codexConfigExisted":true,)"
             R"("stateExisted":true,"modelsExisted":false,"keyExisted":true})");
         return std::optional<std::string>();
       },
       true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusHome h;
    std::optional<std::string> id = c.prepare(h);
    std::optional<test::ScopedFaultHook> fault;
    // Installed after prepare, so that commit_change does its own reads undisturbed, and held in
    // an optional because a row without a fault needs no hook. It is removed at the end of each
    // round.
    if (c.read_fault) fault.emplace(test::FailStep{"read", kLastTransactionFile, c.read_fault});
    SystemOverview o = h.status();
    EXPECT_EQ(o.config.lastTransactionId, id);
    EXPECT_EQ(o.config.backupAvailable, c.backup);
  }
}

TEST(SystemStatus, AnUnreadableSnapshotStoreFailsTheCall) {
  StatusHome h;
  h.tx().commit_change(test::state_after());
  {
    // Unlike an unreadable last record, a snapshot folder that cannot be listed makes the whole
    // call fail. The hook ends with the block, and the same home then answers, which ties the
    // failure to the fault alone.
    test::ScopedFaultHook fault({"list", kSnapshotsFolder, EACCES});
    auto o = build_system_status(kWindows);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error(), kTransactionSnapshotsReadFailed + std::string("Permission denied"));
  }
  EXPECT_TRUE(build_system_status(kWindows).ok());
}

// Two reads at once over a transaction an ended process left open: one of
// them rolls it back, the other finds nothing left to do or reads on beside
// it, and the managed files are the snapshot's bytes again.
// Counts the replacements of transaction.last.json: one per finished
// (committed or rolled back) transaction.
std::atomic<int> g_last_record_writes{0};
// Runs on both reader threads, hence the atomic counter. Returning 0 injects no error, so the
// counted rename still takes place.
int count_last_record_writes(std::string_view step, const fs::path& path) {
  if (step == "rename" && path.filename() == kLastTransactionFile) ++g_last_record_writes;
  return 0;
}

TEST(SystemStatus, ParallelReadsRollBackAnInterruptedTransactionOnce) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    StatusHome h;
    TxHome& tx = h.tx();
    tx.apply(test::state_before());
    {
      // The scope matters: while the returned object lives, the transaction counts as running and
      // is left alone. Leaving the block destroys it without a commit, and the marker and changed
      // files stay behind as after an ended run.
      auto open = begin_transaction(tx.state_dir(), "left-open", "configure",
                                    "2026-03-01T08:00:00Z", "0.9.16", tx.files());
      ASSERT_TRUE(open.ok()) << open.error();
      open->manifest.status = TransactionStatus::Writing;
      ASSERT_TRUE(save_transaction_manifest(open->manifestPath, open->manifest).ok());
      tx.apply(test::state_after());
    }  // the operation ended without closing it

    // Each thread writes its own element, and both are joined before the answers are read, so no
    // lock is needed. The initial failure would show up if a thread stored nothing.
    std::vector<Result<SystemOverview>> answers(2, failure("not run"));
    // Reset in each round; otherwise the second round would end at 2 and look like a double
    // rollback.
    g_last_record_writes = 0;
    {
      test::ScopedFaultHook counting(count_last_record_writes);
      std::thread a([&] { answers[0] = build_system_status(kWindows); });
      std::thread b([&] { answers[1] = build_system_status(kWindows); });
      a.join();
      b.join();
    }
    EXPECT_EQ(g_last_record_writes.load(), 1) << "the transaction was finished more than once";
    // The read that took the lock answers after its rollback; the other may
    // have read on during it, but never takes it for a failed one.
    int after_rollback = 0;
    for (const auto& answer : answers) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_NE(answer->config.state, "rollback_failed");
      // Adds 1 for an answer that reports "missing", the state expected once the files are rolled
      // back. Either 1 or 2 is right, depending on whether the second read overlapped the
      // rollback.
      after_rollback += answer->config.state == "missing";
    }
    EXPECT_GE(after_rollback, 1);
    EXPECT_EQ(tx.current(), test::state_before());
    EXPECT_FALSE(fs::exists(tx.marker()));
    auto last = load_last_transaction(tx.state_dir());
    // Two layers are checked before the double dereference below: the load succeeded, and there
    // was a record to load.
    ASSERT_TRUE(last.ok() && last->has_value());
    EXPECT_EQ((*last)->transactionId, "left-open");
    EXPECT_EQ((*last)->status, TransactionStatus::RolledBack);
    EXPECT_EQ((*last)->failure, kTransactionInterrupted);
  }
}

TEST(SystemStatus, LeavesTheOpenTransactionOfARunningOperationAlone) {
  StatusHome h;
  TxHome& tx = h.tx();
  tx.apply(test::state_before());
  // Kept alive to the end of the test, in contrast to the scoped blocks elsewhere: this is what
  // makes the operation count as running.
  auto open = begin_transaction(tx.state_dir(), "running-setup", "configure",
                                "2026-03-01T08:00:00Z", "0.9.16", tx.files());
  ASSERT_TRUE(open.ok()) << open.error();
  open->manifest.status = TransactionStatus::Writing;
  ASSERT_TRUE(save_transaction_manifest(open->manifestPath, open->manifest).ok());
  tx.apply(test::state_after());

  SystemOverview o = h.status();
  EXPECT_NE(o.config.state, "rollback_failed");
  EXPECT_EQ(tx.current(), test::state_after());
  EXPECT_TRUE(fs::exists(tx.marker()));
  EXPECT_EQ(load_transaction_manifest(open->manifestPath)->status, TransactionStatus::Writing);

  // The commit has to work after the status read, which shows that the read took nothing from the
  // open transaction. Only then does its id appear as the last one.
  ASSERT_TRUE(commit_transaction(*open, "2026-03-01T08:00:05Z").ok());
  EXPECT_EQ(h.status().config.lastTransactionId, "running-setup");
  EXPECT_EQ(tx.current(), test::state_after());
}

// While another of the user's processes is at work (it holds the user lock),
// its open transaction is not interrupted: the read leaves it alone and
// answers without waiting. On the thread of an operation of this process
// that holds the lock (a repair reads the status), the recovery runs.
TEST(SystemStatus, AnotherProcessAtWorkKeepsTheRecoveryAwayWithoutAWait) {
  StatusHome h;
  TxHome& tx = h.tx();
  tx.apply(test::state_before());
  {
    auto open = begin_transaction(tx.state_dir(), "other-process", "configure",
                                  "2026-03-01T08:00:00Z", "0.9.16", tx.files());
    ASSERT_TRUE(open.ok()) << open.error();
    open->manifest.status = TransactionStatus::Writing;
    ASSERT_TRUE(save_transaction_manifest(open->manifestPath, open->manifest).ok());
    tx.apply(test::state_after());
  }  // to this process it looks as another process's transaction does
  auto folder = os::make_private_folder(*resolve_lock_folder());
  ASSERT_TRUE(folder.ok()) << folder.error();
  {
    // The lock is held for this block only. It has to be free again before acquire_user_lock
    // below, which would otherwise have to wait for it.
    test::LockHeldElsewhere other(folder->path() / kUserLockFile);
    ASSERT_TRUE(other.held());
    SystemOverview o = h.status();
    EXPECT_NE(o.config.state, "rollback_failed");
    EXPECT_EQ(tx.current(), test::state_after());
    EXPECT_TRUE(fs::exists(tx.marker()));
  }

  auto operation = acquire_user_lock(kUserLockWait);
  ASSERT_TRUE(operation.ok() && operation->locks());
  // The same open transaction as before, but this thread now holds the lock itself, so the read is
  // free to roll it back.
  SystemOverview o = h.status();
  EXPECT_EQ(tx.current(), test::state_before());
  EXPECT_FALSE(fs::exists(tx.marker()));
  EXPECT_EQ(o.config.lastTransactionId, "other-process");
}

// What a kill leaves besides an open transaction goes with the next status
// read, as with the next start: the temp file of a marker that was never
// written, and the temp file of a routing-state write whose transaction
// was rolled back.
TEST(SystemStatus, TheReadSweepsTheTempFilesOfAKilledRun) {
  StatusHome h;
  TxHome& tx = h.tx();
  tx.apply(test::state_before());
  // Both temp names follow one pattern: a dot, the target file's name, 32 hex digits and ".tmp".
  const std::string hex(32, 'c');
  const fs::path marker_temp = tx.state_dir() / (".transaction.active.json." + hex + ".tmp");
  const fs::path state_temp = tx.state_dir() / (".config.json." + hex + ".tmp");

  test::write_text(marker_temp, "{\"half\":");
  // The answer is ignored; the call is made for its sweep. There is no marker at this point, so
  // the sweep must not depend on a rollback being due.
  h.status();
  EXPECT_FALSE(fs::exists(marker_temp)) << "a marker's temp file with no marker survived";

  {
    auto open = begin_transaction(tx.state_dir(), "killed-run", "configure", "2026-03-01T08:00:00Z",
                                  "0.9.16", tx.files());
    ASSERT_TRUE(open.ok()) << open.error();
    open->manifest.status = TransactionStatus::Writing;
    ASSERT_TRUE(save_transaction_manifest(open->manifestPath, open->manifest).ok());
    tx.apply(test::state_after());
  }  // killed while it wrote the routing state
  // Written after the transaction was left open, so one read has to do both: roll the files back
  // and remove this leftover.
  test::write_text(state_temp, "{\"half\":");
  SystemOverview o = h.status();
  EXPECT_NE(o.config.state, "rollback_failed");
  EXPECT_EQ(tx.current(), test::state_before());
  EXPECT_FALSE(fs::exists(tx.marker()));
  EXPECT_FALSE(fs::exists(state_temp)) << "the rolled-back run's temp file survived";
}

}  // namespace
}  // namespace helmwise
