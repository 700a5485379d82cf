#include "lifecycle/lifecycle.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lifecycle/failure_texts.h"
#include "setup/codex_config.h"
#include "setup/failure_texts.h"
#include "support/recording_app.h"
#include "support/standins.h"
#include "transactions/recovery.h"
#include "transactions/restore.h"
#include "unit/transactions/tx_fixture.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;
using test::ScopedFaultHook;
using test::starts_with;
using test::TxHome;

// The CRLF line ends, the comment and the unrelated table are details a rewrite could lose.
// RestoreWithoutManagedContentOpensNoTransaction compares the whole text byte for byte.
constexpr const char* kUserConfig =
    "# my settings\r\nmodel = \"o3\"\r\n\r\n[mcp_servers.docs]\r\ncommand = \"docs\"\r\n";
// Compared exactly: the same text in lower case is one of the reconfirm cases below.
constexpr const char* kRestoreConfirmation = "PXXQJXO_IXQXWZZ_NWBSVYKJNCHFW";

// The provider id must stay equal to the one written out by hand in the ManagedContent and
// EnsureManagedConfigRemoved texts, or those tests no longer touch the managed name.
InstallState routed_state() {
  InstallState s;
  s.version = "0.9.16";
  s.providerId = "helmwise_router";
  s.providerDisplayName = "Helmwise Router";
  s.model = "gw-model";
  s.gatewayBaseUrl = "https://gw.example/v1";
  s.tokenMode = "none";
  s.wireApi = "responses";
  s.installedAt = "1";
  return s;
}

// Waits until the stand-in has recorded `count` calls of the program (they
// start detached, so the record lands a little after the call returns).
std::vector<nlohmann::json> wait_for_calls(const test::Standins& standins, std::string_view program,
                                           std::size_t count) {
  // 500 rounds of 10 ms give a detached program about five seconds to leave its record.
  for (int i = 0; i < 500; ++i) {
    auto calls = standins.calls_of(program);
    if (calls.size() >= count) return calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout this returns whatever was recorded, possibly fewer than `count`, so callers must
  // check the size themselves.
  return standins.calls_of(program);
}

// Fixture for tests that act on a home folder. GoogleTest builds a new object for each test, so
// each one gets its own TxHome.
class Lifecycle : public ::testing::Test {
 protected:
  // The flag outlives the fixture object. A test that ends with a started handoff would otherwise
  // make the next uninstall look already started, so it is cleared on both sides.
  void SetUp() override { UNINSTALL_HANDOFF_STARTED.store(false); }
  void TearDown() override { UNINSTALL_HANDOFF_STARTED.store(false); }

  // The space in the folder name makes the uninstaller start from a path that breaks if it is
  // split at blanks.
  fs::path exe_dir() const { return t.root() / "app folder"; }
  fs::path exe() const { return exe_dir() / "helmwise"; }
  const AppPaths& paths() const { return t.paths(); }

  // Writes the user's text first, so the managed settings are added to an existing file. A failed
  // ASSERT_TRUE here leaves only this helper; the calling test is marked as failed but runs on.
  void route_codex() {
    test::write_text(paths().codexConfigPath, kUserConfig);
    ASSERT_TRUE(write_codex_config(paths().codexConfigPath, routed_state(), std::nullopt).ok());
  }
  Result<LifecycleActionResult> perform(const std::string& id, const std::string& confirmation) {
    return perform_lifecycle_action({id, confirmation}, exe());
  }

  TxHome t;
};

TEST(CheckLifecycleAction, IdAndConfirmationRules) {
  test::TempHome home;
  // One row: the request, the two status facts the check depends on, and the answer.
  struct Case {
    std::string id;
    std::string confirmation;
    bool uninstaller;
    bool blocked;
    std::string expected;  // the id answered, or the failure text
    bool ok;
  };
  const std::string invalid = kLifecycleActionIdInvalid;
  const std::string reconfirm = kLifecycleReconfirm;
  // White space around the id is trimmed, including the ideographic space U+3000 (bytes E3 80 80),
  // but its case must match. The confirmation is not trimmed: "UNINSTALL_HELMWISE " with its
  // trailing blank asks for a new confirmation. A blocked data removal stops the deletion alone;
  // restore, uninstall and app management pass with the same flag set.
  const Case cases[] = {
      {" \tdelete_helmwise_data\xE3\x80\x80\n", "DELETE_HELMWISE_DATA", true, false,
       "delete_helmwise_data", true},
      {"Delete_helmwise_data", "DELETE_HELMWISE_DATA", true, false, invalid, false},
      {std::string(65, 'a'), "", true, false, invalid, false},
      {std::string(64, 'a'), "", true, false, invalid, false},
      {"", "", true, false, invalid, false},
      {"delete-helmwise-data", "DELETE_HELMWISE_DATA", true, false, invalid, false},
      {"uninstall_helmwise", "uninstall_helmwise", true, false, reconfirm, false},
      // The confirmation is checked before the uninstaller's presence.
      {"uninstall_helmwise", "UNINSTALL_HELMWISE ", false, false, reconfirm, false},
      {"delete_helmwise_data", " DELETE_HELMWISE_DATA", true, false, reconfirm, false},
      {"restore_pre_helmwise_config", "pxxqjxo_ixqxwzz_nwbsvykjnchfw", true, false, reconfirm,
       false},
      {"restore_pre_helmwise_config", kRestoreConfirmation, true, true,
       "restore_pre_helmwise_config", true},
      {"uninstall_helmwise", "UNINSTALL_HELMWISE", false, false, kNoUninstaller, false},
      {"uninstall_helmwise", "UNINSTALL_HELMWISE", true, true, "uninstall_helmwise", true},
      {"delete_helmwise_data", "DELETE_HELMWISE_DATA", true, true, kDataStillInUse, false},
      {"open_official_app_management", "anything at all", false, true,
       "open_official_app_management", true},
  };
  for (const Case& c : cases) {
    LifecycleStatus status;
    status.helmwiseUninstallAvailable = c.uninstaller;
    status.dataRemovalBlocked = c.blocked;
    auto r = check_lifecycle_action({c.id, c.confirmation}, status);
    // Has to stop the test on a mismatch, because the next line reads either the value or the
    // error depending on c.ok.
    ASSERT_EQ(r.ok(), c.ok) << c.id << " / " << c.confirmation;
    EXPECT_EQ(c.ok ? *r : r.error(), c.expected) << c.id << " / " << c.confirmation;
  }
}

// The answer is the folder the deletion removes, so widening it to the parent needs an exact name.
// "/d/Helmwise/runtime" gives "/d/Helmwise", while "/d/Helmwise/runtime/x" stays as it is because
// its direct parent is "runtime".
TEST(HelmwiseDataDir, ParentNamedExactlyHelmwise) {
  test::TempHome home;
  const fs::path cases[][2] = {
      {"/d/Helmwise/runtime", "/d/Helmwise"},
      {"/d/helmwise/runtime", "/d/helmwise/runtime"},
      {"/d/Helmwise2/runtime", "/d/Helmwise2/runtime"},
      {"/d/Helmwise/runtime/x", "/d/Helmwise/runtime/x"},
      {"runtime", "runtime"},
  };
  for (const auto& c : cases) EXPECT_EQ(helmwise_data_dir(c[0]), c[1]) << c[0];
}

TEST_F(Lifecycle, UninstallerOnlyAsRegularFileBesideTheExecutable) {
  EXPECT_EQ(find_helmwise_uninstaller_beside(exe()), std::nullopt);  // missing
  fs::create_directories(exe_dir() / "uninstall.exe");
  EXPECT_EQ(find_helmwise_uninstaller_beside(exe()), std::nullopt);  // a folder
  fs::remove(exe_dir() / "uninstall.exe");
  // An empty file is enough: the lookup asks for a regular file and does not look at the content.
  test::write_text(exe_dir() / "uninstall.exe", "");
  EXPECT_EQ(find_helmwise_uninstaller_beside(exe()), exe_dir() / "uninstall.exe");
  // A bare program name has no parent path, and the lookup gives nothing for it.
  EXPECT_EQ(find_helmwise_uninstaller_beside("helmwise"), std::nullopt);  // no folder
}

TEST_F(Lifecycle, StatusReportsEachFact) {
  auto bare = read_lifecycle_status(exe());
  ASSERT_TRUE(bare.ok()) << bare.error();
  // Starts from the default values and compares the whole struct, so a fact that is wrongly set
  // shows up even if no line here names it.
  LifecycleStatus expected;
  expected.helmwiseUninstallMode = "unavailable";
  EXPECT_EQ(*bare, expected);

  test::Standins standins(t.home());
  standins.set_scenario({{"powershell.exe",
                          {{"evidence", test::evidence_response(test::trusted_evidence(
                                            test::make_codex_executable(t.root())))}}}});
  test::Standins::install_copy(exe_dir(), "uninstall.exe");
  route_codex();
  // The empty folder alone counts as Helmwise data. route_codex creates none, as the `before`
  // value in AppManagementHasNoEquivalentOnTheCliRoad shows.
  fs::create_directories(paths().stateDir);
  auto full = read_lifecycle_status(exe());
  ASSERT_TRUE(full.ok()) << full.error();
  expected.helmwiseUninstallMode = "nsis";
  expected.helmwiseUninstallAvailable = true;
  expected.managedConfigPresent = true;
  expected.preHelmwiseConfigRestorable = true;
  expected.helmwiseDataPresent = true;
  expected.officialAppInstalled = true;
  expected.officialAppTrusted = true;
  expected.dataRemovalBlocked = true;
  EXPECT_EQ(*full, expected);

  // A config that cannot be read must give an error, since reporting it as "no managed config"
  // would unblock the data deletion.
  ScopedFaultHook unreadable({"read", "config.toml", EACCES});
  EXPECT_TRUE(starts_with(read_lifecycle_status(exe()).error(), kCodexConfigReadFailed));
}

TEST_F(Lifecycle, DeleteRefusedWhileManagedThenRunsAfterRestore) {
  route_codex();
  test::write_text(paths().stateDir / "config.json", "{}\n");
  // The state folder's parent is what gets deleted. The theme cache lies beside the state folder
  // to prove that, and "Other" lies outside the parent and must survive.
  const fs::path data = paths().stateDir.parent_path();
  test::write_text(data / "themes-cache" / "x.png", "png");
  test::write_text(data.parent_path() / "Other" / "keep.txt", "keep");

  auto refused = perform("delete_helmwise_data", "DELETE_HELMWISE_DATA");
  EXPECT_EQ(refused.error(), kDataStillInUse);
  EXPECT_TRUE(fs::exists(paths().stateDir / "config.json"));

  auto restored = perform("restore_pre_helmwise_config", kRestoreConfirmation);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored->status, "completed");
  EXPECT_TRUE(restored->changed);
  EXPECT_FALSE(restored->appExitRequested);
  EXPECT_EQ(restored->summary, "已移除Helmwise管理的 Codex 设置，其他设置保持不变");
  // The fields are managed config, data and app, in that order. No PowerShell answers for the app
  // here, so the last one stays false.
  EXPECT_EQ(restored->before, (LifecyclePresence{true, true, false}));
  EXPECT_EQ(restored->after, (LifecyclePresence{false, true, false}));
  // Kept to show further down that the deletion leaves the Codex config byte for byte alone.
  const std::string official = test::read_text(paths().codexConfigPath);
  EXPECT_NE(official.find("[mcp_servers.docs]"), std::string::npos);
  // Must be read before the deletion, which takes the transaction record away with the rest of the
  // data.
  auto last = load_last_transaction(paths().stateDir);
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->operation, "lifecycle_restore_config");
  EXPECT_EQ((*last)->status, TransactionStatus::Committed);

  auto deleted = perform("  delete_helmwise_data ", "DELETE_HELMWISE_DATA");
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(deleted->actionId, "delete_helmwise_data");
  EXPECT_EQ(deleted->status, "completed");
  EXPECT_TRUE(deleted->changed);
  EXPECT_EQ(deleted->summary, "已删除Helmwise运行数据、备份、主题和保存的密钥");
  EXPECT_EQ(deleted->before, (LifecyclePresence{false, true, false}));
  EXPECT_EQ(deleted->after, (LifecyclePresence{false, false, false}));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(test::read_text(data.parent_path() / "Other" / "keep.txt"), "keep");
  EXPECT_EQ(test::read_text(paths().codexConfigPath), official);

  // Deleting twice is not an error: with nothing left, the action succeeds and reports that no
  // change was needed.
  auto again = perform("delete_helmwise_data", "DELETE_HELMWISE_DATA");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->status, "not_needed");
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->summary, "当前没有Helmwise运行数据");
}

// A user's own mention of the provider or the catalog key is not Helmwise's
// content: once the managed settings are gone, it keeps neither the
// disconnect failing ("still present") nor the data deletion blocked.
TEST(ManagedContent, UserMentionsBlockNeitherDisconnectNorDeletion) {
  // A plain text search for the names would hit all three: a comment, an unrelated table, and a
  // profile table using the same keys. Only the settings Helmwise wrote itself may count.
  const std::string user_texts[] = {
      "# was helmwise_router; see model_catalog_json\n",
      "[notes]\nprovider = \"helmwise_router\"\n",
      "[profiles.gw]\nmodel_provider = \"helmwise_router\"\n"
      "model_catalog_json = \"/home/u/models.json\"\n",
  };
  for (const std::string& user : user_texts) {
    SCOPED_TRACE(user);
    // A home per text, so no config or transaction record carries over from the previous round.
    TxHome t;
    const fs::path config = t.paths().codexConfigPath;
    const fs::path exe = t.root() / "helmwise";
    test::write_text(config, user);
    ASSERT_TRUE(write_codex_config(config, routed_state(), std::nullopt).ok());
    EXPECT_TRUE(*codex_config_has_managed_content(config));
    EXPECT_EQ(
        perform_lifecycle_action({"delete_helmwise_data", "DELETE_HELMWISE_DATA"}, exe).error(),
        kDataStillInUse);

    auto off = disconnect_from_router();
    ASSERT_TRUE(off.ok()) << off.error();
    EXPECT_TRUE(off->changed);
    const std::string official = test::read_text(config);
    // The text's final newline is left out of the search, so only the line end after the user's
    // last line may differ; everything before it must be unchanged.
    EXPECT_NE(official.find(user.substr(0, user.size() - 1)), std::string::npos) << official;
    EXPECT_FALSE(*codex_config_has_managed_content(config));
    // With the managed settings gone, the user's own mention must not make a second disconnect
    // rewrite the file.
    auto again = disconnect_from_router();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(again->changed);

    auto deleted = perform_lifecycle_action({"delete_helmwise_data", "DELETE_HELMWISE_DATA"}, exe);
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(deleted->status, "completed");
    EXPECT_EQ(test::read_text(config), official);
  }
}

TEST_F(Lifecycle, DeleteFailuresAreReportedNotTakenForNoData) {
  test::write_text(paths().stateDir / "config.json", "{}\n");
  // One round fails the removal itself, the other the look at the folder. Neither may end as
  // "not_needed", which would tell the user that the data is gone.
  for (const char* step : {"remove", "stat"}) {
    ScopedFaultHook fault({step, "Helmwise", EACCES});
    auto r = perform("delete_helmwise_data", "DELETE_HELMWISE_DATA");
    EXPECT_EQ(r.error(), kDataDeleteFailed + std::string("Permission denied")) << step;
  }
  EXPECT_TRUE(fs::exists(paths().stateDir / "config.json"));
}

TEST_F(Lifecycle, RestoreWithoutManagedContentOpensNoTransaction) {
  test::write_text(paths().codexConfigPath, kUserConfig);
  auto r = perform("restore_pre_helmwise_config", kRestoreConfirmation);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "not_needed");
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(r->summary, "当前没有Helmwise管理的 Codex 设置");
  EXPECT_EQ(test::read_text(paths().codexConfigPath), kUserConfig);
  // Neither a snapshot folder nor a last-transaction record may appear, which shows that the
  // action stopped before opening a transaction.
  EXPECT_FALSE(fs::exists(paths().stateDir / kSnapshotsFolder));
  EXPECT_FALSE(fs::exists(t.last()));
}

// Fails only the first rename onto config.toml: the removal's write, not
// the rollback's.
TEST_F(Lifecycle, FailedRemovalRollsBack) {
  route_codex();
  const std::string routed = test::read_text(paths().codexConfigPath);
  // The lambda ends the hook's life as soon as the action returns, so the checks below read the
  // files without a fault in place.
  auto r = [&] {
    ScopedFaultHook fault({"rename", "config.toml", EACCES, 1});
    return perform("restore_pre_helmwise_config", kRestoreConfirmation);
  }();
  ASSERT_FALSE(r.ok());
  // The error is nested: the restore's text, then the config rewrite's, then the system's reason.
  EXPECT_TRUE(
      starts_with(r.error(), kOriginalRestoreFailed + std::string(kCodexConfigRewriteFailed)))
      << r.error();
  EXPECT_NE(r.error().find("Permission denied"), std::string::npos);
  // The rollback must bring back the routed config, not the user's original one: a failed restore
  // leaves things as they were before the action.
  EXPECT_EQ(test::read_text(paths().codexConfigPath), routed);
  EXPECT_FALSE(fs::exists(t.marker()));
  auto last = load_last_transaction(paths().stateDir);
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->operation, "lifecycle_restore_config");
  EXPECT_EQ((*last)->status, TransactionStatus::RolledBack);
}

TEST_F(Lifecycle, EnsureManagedConfigRemoved) {
  const fs::path config = paths().codexConfigPath;
  // With no managed content left, the second argument comes back as the result: true here for a
  // missing file, false below for a user's config.
  EXPECT_EQ(*ensure_managed_config_removed(config, true), true);  // no file
  test::write_text(config, kUserConfig);
  EXPECT_EQ(*ensure_managed_config_removed(config, false), false);
  test::write_text(config, "model_provider = \"helmwise_router\"\n");
  // Managed content that is still there is an error even when the caller passes true.
  EXPECT_EQ(ensure_managed_config_removed(config, true).error(), kManagedConfigRemains);
  ScopedFaultHook unreadable({"read", "config.toml", EIO});
  EXPECT_EQ(ensure_managed_config_removed(config, true).error(),
            kCodexConfigReadFailed + std::string("Input/output error"));
}

TEST_F(Lifecycle, AppManagementNeedsTheAppAndIgnoresConfirmation) {
  test::Standins standins(t.home());
  EXPECT_EQ(perform("open_official_app_management", "").error(), kCodexNotDetectedNow);

  standins.set_scenario({{"powershell.exe",
                          {{"evidence", test::evidence_response(test::trusted_evidence(
                                            test::make_codex_executable(t.root())))}}}});
  for (const char* confirmation : {"", "DELETE_HELMWISE_DATA"}) {
    auto r = perform("open_official_app_management", confirmation);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, "handoff_started");
    EXPECT_FALSE(r->changed);
    EXPECT_FALSE(r->appExitRequested);
    EXPECT_EQ(r->summary, "已打开系统应用管理；Codex 的卸载由操作系统单独确认");
    EXPECT_EQ(r->before, (LifecyclePresence{false, false, true}));
    // Opening the system page removes nothing, so the app is still reported as present afterwards.
    EXPECT_EQ(r->after, r->before);
  }
  auto calls = wait_for_calls(standins, "explorer.exe", 2);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls)
    EXPECT_EQ(call["args"], nlohmann::json({"ms-settings:appsfeatures"}));

  // PowerShell present but no Explorer on PATH.
  const fs::path only_powershell = t.root() / "only-powershell";
  test::Standins::install_copy(only_powershell, "powershell.exe");
  // Replaces PATH as a whole. The app is still detected through PowerShell, so the failure comes
  // from starting Explorer.
  t.home().set_env("PATH", only_powershell.string());
  EXPECT_EQ(perform("open_official_app_management", "").error(),
            kAppManagementFailed + std::string("No such file or directory"));
}

// Explorer on PATH but no PowerShell: the Codex CLI road, where the system
// has no app management for Codex. The other actions work as before.
TEST_F(Lifecycle, AppManagementHasNoEquivalentOnTheCliRoad) {
  test::Standins standins(t.home());
  const fs::path only_explorer = t.root() / "only-explorer";
  test::Standins::install_copy(only_explorer, "explorer.exe");
  t.home().set_env("PATH", only_explorer.string());

  EXPECT_EQ(perform("open_official_app_management", "").error(), kAppManagementUnsupported);
  // Calls are recorded by detached programs, so a wrongly started Explorer needs a moment to show
  // up before the empty list means anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(standins.calls().empty());

  route_codex();
  auto restored = perform("restore_pre_helmwise_config", kRestoreConfirmation);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored->status, "completed");
  EXPECT_EQ(restored->before, (LifecyclePresence{true, false, false}));
  // Data turns from false to true because the restore itself writes its transaction record into
  // the state folder.
  EXPECT_EQ(restored->after, (LifecyclePresence{false, true, false}));
}

TEST_F(Lifecycle, UninstallHandsOffOnceAndExitsOnceLater) {
  test::Standins standins(t.home());
  test::Standins::install_copy(exe_dir(), "uninstall.exe");
  test::RecordingApp app;
  // Without a started handoff the app must not be told to exit.
  EXPECT_EQ(finish_uninstall_handoff(app).error(), kUninstallHandoffNotStarted);

  auto first = perform("uninstall_helmwise", "UNINSTALL_HELMWISE");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->status, "handoff_started");
  EXPECT_FALSE(first->changed);
  EXPECT_TRUE(first->appExitRequested);
  EXPECT_EQ(first->summary,
            "已启动 Helmwise卸载程序；Codex 应用、Codex 设置和Helmwise数据默认保留");
  ASSERT_EQ(wait_for_calls(standins, "uninstall.exe", 1).size(), 1u);
  EXPECT_EQ(standins.calls_of("uninstall.exe")[0]["args"], nlohmann::json::array());

  auto second = perform("uninstall_helmwise", "UNINSTALL_HELMWISE");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, *first);
  // Gives a wrongly started second uninstaller time to leave its record before the count is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(standins.calls_of("uninstall.exe").size(), 1u);

  // Taken before the call, so the measured time cannot come out shorter than the real delay.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(finish_uninstall_handoff(app).ok());
  // The first finish uses up the handoff, so a repeated request is refused and cannot schedule
  // another exit.
  EXPECT_EQ(finish_uninstall_handoff(app).error(), kUninstallHandoffNotStarted);
  EXPECT_TRUE(app.exit_codes().empty());
  EXPECT_EQ(app.wait_for_exit(std::chrono::seconds(10)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  // Longer than the 500 ms lower bound checked above, so a second exit from the refused call would
  // most likely have arrived by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
}

TEST_F(Lifecycle, FailedUninstallerStartClearsTheFlag) {
  test::Standins standins(t.home());
  // A file that cannot be executed, even by root.
  test::write_text(exe_dir() / "uninstall.exe", "not a program");
  fs::permissions(exe_dir() / "uninstall.exe",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto r = perform("uninstall_helmwise", "UNINSTALL_HELMWISE");
  EXPECT_EQ(r.error(), kUninstallerStartFailed + std::string("Permission denied"));
  // If the flag stayed set, the retry below would be answered as already started and no
  // uninstaller would run.
  EXPECT_FALSE(UNINSTALL_HANDOFF_STARTED.load());
  test::RecordingApp app;
  EXPECT_EQ(finish_uninstall_handoff(app).error(), kUninstallHandoffNotStarted);

  test::Standins::install_copy(exe_dir(), "uninstall.exe");
  auto retried = perform("uninstall_helmwise", "UNINSTALL_HELMWISE");
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ(wait_for_calls(standins, "uninstall.exe", 1).size(), 1u);
  EXPECT_TRUE(UNINSTALL_HANDOFF_STARTED.load());
  // A started handoff alone does not end the app; the exit needs a successful
  // finish_uninstall_handoff, and the only call made here was refused.
  EXPECT_EQ(app.wait_for_exit(std::chrono::milliseconds(700)), std::nullopt);
}

}  // namespace
}  // namespace helmwise
