/*
 * Disconnecting Codex from the router and restoring the latest settings are run here against real
 * files in a temporary home. Neither call takes a path, so each test creates its home first and
 * then resolves the paths it will inspect. A typical run writes user settings, adds the managed
 * provider to them, disconnects, and restores from the snapshot that the disconnect took. Outcomes
 * are judged by the bytes of config.toml, the returned message or error, the snapshot folder and
 * the active-transaction marker.
 */
#include "transactions/restore.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/app_paths.h"
#include "setup/codex_config.h"
#include "setup/failure_texts.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"
#include "transactions/failure_texts.h"
#include "transactions/recovery.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;

// The CRLF line ends and the unrelated docs table are content the user owns. Byte comparisons
// against this text would show even a change of line endings.
constexpr const char* kRestoreUserConfig =
    "# my settings\r\nmodel = \"o3\"\r\n\r\n[mcp_servers.docs]\r\ncommand = \"docs\"\r\n";

// A fixed state, so that the managed settings written from it are the same in every test.
InstallState routed_state(const AppPaths& paths) {
  InstallState s;
  s.version = "0.9.16";
  s.providerId = "helmwise_router";
  s.providerDisplayName = "Helmwise Router";
  s.model = "gw-model";
  s.gatewayBaseUrl = "https://gw.example/v1";
  s.tokenMode = "none";
  s.wireApi = "responses";
  s.installedAt = "1";
  (void)paths;
  return s;
}

// The existence check comes first because directory_iterator throws on a missing folder. Zero
// therefore covers both "never created" and "empty".
size_t snapshot_count(const AppPaths& paths) {
  fs::path dir = paths.stateDir / "snapshots";
  if (!fs::exists(dir)) return 0;
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(Restore, NothingToRestoreOpensNoTransaction) {
  test::TempHome home;
  auto paths = *resolve_app_paths();
  EXPECT_EQ(restore_latest_configuration().error(), kNoCompleteSnapshot);
  EXPECT_EQ(snapshot_count(paths), 0u);
}

// Having nothing to remove is a success with changed set to false, not an error. Both forms are
// tried: no settings file, and a file holding only the user's own content.
TEST(Disconnect, NothingManagedChangesNothing) {
  test::TempHome home;
  auto paths = *resolve_app_paths();
  auto none = disconnect_from_router();  // no config.toml at all
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->changed);
  EXPECT_EQ(none->message, "当前已是官方设置，无需断开");
  test::write_text(paths.codexConfigPath, kRestoreUserConfig);
  EXPECT_FALSE(disconnect_from_router()->changed);
  EXPECT_EQ(test::read_text(paths.codexConfigPath), kRestoreUserConfig);
  EXPECT_EQ(snapshot_count(paths), 0u);
}

// The disconnect snapshots the routed file, so the first restore brings that back. This restore
// snapshots the official file it replaces, so the second restore returns to official. Repeated
// restores therefore swap between the two.
TEST(Disconnect, ThenRestoreBringsTheGatewayBackAndRestoresAlternate) {
  test::TempHome home;
  auto paths = *resolve_app_paths();
  test::write_text(paths.codexConfigPath, kRestoreUserConfig);
  ASSERT_TRUE(write_codex_config(paths.codexConfigPath, routed_state(paths), std::nullopt).ok());
  const std::string routed = test::read_text(paths.codexConfigPath);

  auto off = disconnect_from_router();
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_TRUE(off->changed);
  EXPECT_EQ(off->message, "已从 Codex 设置中移除模型服务，恢复官方默认；重新打开 Codex 后生效");
  const std::string official = test::read_text(paths.codexConfigPath);
  EXPECT_FALSE(*codex_config_has_managed_content(paths.codexConfigPath));
  EXPECT_NE(official.find("[mcp_servers.docs]"), std::string::npos);

  auto back = restore_latest_configuration();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->message, "已恢复最近一次的完整设置；重新打开 Codex 后生效");
  EXPECT_NE(back->restoredFrom.find("manifest.json"), std::string::npos);
  EXPECT_EQ(test::read_text(paths.codexConfigPath), routed);

  ASSERT_TRUE(restore_latest_configuration().ok());
  EXPECT_EQ(test::read_text(paths.codexConfigPath), official);
  EXPECT_FALSE(fs::exists(paths.stateDir / "transaction.active.json"));
}

// The settings file follows CODEX_HOME, and a snapshot records where it
// was: one taken for the other path would restore a file Codex no longer
// reads, so the target-path check leaves it out.
TEST(Restore, SnapshotOfTheSettingsFileElsewhereIsNotUsed) {
  test::TempHome home;
  // Unset the variable so that the first half works on the default location, whatever the outer
  // environment holds.
  home.set_env("CODEX_HOME", std::nullopt);
  auto before = *resolve_app_paths();
  test::write_text(before.codexConfigPath, kRestoreUserConfig);
  ASSERT_TRUE(write_codex_config(before.codexConfigPath, routed_state(before), std::nullopt).ok());
  ASSERT_TRUE(disconnect_from_router()->changed);
  // This restore has to succeed: it shows the snapshots are usable, so the refusal further down
  // can only come from the changed path.
  ASSERT_TRUE(restore_latest_configuration().ok());

  home.set_env("CODEX_HOME", (home.root() / "codex").string());
  // The paths are resolved again because the earlier value still names the old location.
  auto after = *resolve_app_paths();
  ASSERT_EQ(after.codexConfigPath, home.root() / "codex" / "config.toml");
  EXPECT_EQ(restore_latest_configuration().error(), kNoCompleteSnapshot);
  EXPECT_FALSE(fs::exists(after.codexConfigPath));
}

// The older layout is a flat snapshot.100.json in the state folder plus config.toml.bak.100 beside
// the settings; the shared number 100 pairs them. The JSON marks only the settings file as having
// existed, so one .bak file is enough.
TEST(Restore, LegacySnapshotOnlyWhenNoCommittedOneExists) {
  test::TempHome home;
  auto paths = *resolve_app_paths();
  test::write_text(paths.codexConfigPath, "model = \"now\"\n");
  test::write_text(paths.codexConfigPath.parent_path() / "config.toml.bak.100",
                   "model = \"then\"\n");
  test::write_text(paths.stateDir / "snapshot.100.json",
                   R"({"version":"0.8.0","timestamp":"100","codexConfigExisted":true,)"
                   R"("stateExisted":false,"modelsExisted":false,"keyExisted":false})");
  auto r = restore_latest_configuration();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->restoredFrom, (paths.stateDir / "snapshot.100.json").string());
  EXPECT_EQ(test::read_text(paths.codexConfigPath), "model = \"then\"\n");
  // The restore is now the newest committed snapshot: the next one uses it.
  auto again = restore_latest_configuration();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again->restoredFrom.find("manifest.json"), std::string::npos);
  EXPECT_EQ(test::read_text(paths.codexConfigPath), "model = \"now\"\n");
}

// The removal fails and the rollback puts the file back, but its records
// cannot be saved: the answer is the removal's own failure, not a failed
// rollback; the marker stays and the next recovery finishes the records.
TEST(Disconnect, RollbackWhoseRecordsCannotBeSavedAnswersTheRemovalsFailure) {
  test::TempHome home;
  auto paths = *resolve_app_paths();
  test::write_text(paths.codexConfigPath, kRestoreUserConfig);
  ASSERT_TRUE(write_codex_config(paths.codexConfigPath, routed_state(paths), std::nullopt).ok());
  const std::string routed = test::read_text(paths.codexConfigPath);
  // Declared outside the block because the hook counts through a reference.
  int manifest_renames = 0;
  Result<DisconnectResult> off = failure("not run");
  {
    // Each rename of config.toml fails, so the new settings never replace the old ones. Manifest
    // renames one and two succeed and the third gets ENOSPC, which lets the transaction open and
    // start writing but not record its rollback.
    test::ScopedFaultHook fault([&](std::string_view step, const fs::path& path) {
      if (step != "rename") return 0;
      if (path.filename() == "config.toml") return EIO;
      // Opening, "writing", then the rollback's.
      if (path.filename() == "manifest.json") return ++manifest_renames >= 3 ? ENOSPC : 0;
      return 0;
    });
    off = disconnect_from_router();
  }
  ASSERT_FALSE(off.ok());
  // rfind with position 0 is a prefix test: the message has to begin with the removal's failure,
  // whatever detail follows.
  EXPECT_EQ(off.error().rfind(kDisconnectChangeFailed + std::string(kCodexConfigRewriteFailed), 0),
            0u)
      << off.error();
  EXPECT_EQ(test::read_text(paths.codexConfigPath), routed);
  EXPECT_TRUE(fs::exists(paths.stateDir / "transaction.active.json"));

  // The hook is gone by now, so the manifest can be saved. The result wraps an optional, which has
  // a value only if there was a transaction to recover.
  auto recovered = recover_interrupted_transaction(paths.stateDir, managed_file_set(paths), "t");
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  ASSERT_TRUE(recovered->has_value());
  EXPECT_EQ((*recovered)->status, TransactionStatus::RolledBack);
  EXPECT_FALSE(fs::exists(paths.stateDir / "transaction.active.json"));
  EXPECT_EQ(test::read_text(paths.codexConfigPath), routed);
}

}  // namespace
}  // namespace helmwise
