#include "updater/update_status.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helmwise/build_config.h"
#include "support/recording_app.h"
#include "updater/update_operations.h"

namespace helmwise {
namespace {

constexpr const char* kEndpoint = "https://releases.example.test/latest.json";

HelmwiseUpdaterState configured_state() {
  return build_updater_state({kEndpoint, "a2V5", "beta", false}, std::nullopt);
}

UpdateRecord offered(std::string version = "0.9.17") {
  UpdateRecord r;
  r.version = std::move(version);
  r.notes = "修复若干问题";
  r.published_at = "2026-03-01T08:00:00+08:00";
  r.download_url = "https://cdn.example.test/helmwise-0.9.17.exe";
  r.signature = "c2ln";
  r.headers = {{"X-Update-Channel", "beta"}};
  return r;
}

// A state with a checked update and, when asked, a verified package.
HelmwiseUpdaterState state_with_update(bool downloaded) {
  HelmwiseUpdaterState state = configured_state();
  EXPECT_TRUE(begin_update_check(state).ok());
  (void)finish_update_check(state, offered());
  if (downloaded) {
    EXPECT_TRUE(begin_update_download(state).ok());
    (void)finish_update_download(state, "package-bytes");
  }
  return state;
}

void poison(const HelmwiseUpdaterState& state) {
  EXPECT_THROW((void)state.inner->with([](UpdaterInner& inner) -> int {
    inner.status.phase = UpdatePhase::downloading;  // half done
    throw std::runtime_error("interrupted");
  }),
               std::runtime_error);
}

TEST(UpdateStatusJson, WritesAllTwentyTwoKeysInOrderWithNulls) {
  HelmwiseUpdaterState state = build_updater_state({}, std::nullopt);
  const std::string text = write_update_status(snapshot_update_status(state));
  EXPECT_EQ(
      text,
      R"({"schemaVersion":1,"phase":"not_configured","currentVersion":")" +
          std::string(build::kVersion) +
          R"(",)"
          R"("channel":"internal-test","platform":"windows","architecture":"x86_64",)"
          R"("configured":false,"availableVersion":null,"releaseNotes":null,)"
          R"("publishedAt":null,"checkedAt":null,"downloadedBytes":0,"totalBytes":null,)"
          R"("progressPercent":null,"verification":"not_started","canCheck":false,)"
          R"("canDownload":false,"canInstall":false,"requiresRestart":false,)"
          R"("blockerCode":"UPDATE_NOT_CONFIGURED","blockerMessage":"当前构建未配置更新服务。",)"
          R"("lastUpdate":null})");

  UpdateStatus s = snapshot_update_status(state);
  s.lastUpdate = UpdateReceiptSummary{"0.9.15", "0.9.16", "pending_install", "t0", std::nullopt};
  s.releaseNotes = std::string("bad \xff byte");
  const json::Value v = to_json_value(s);
  EXPECT_EQ(v.size(), 22u);
  EXPECT_EQ(v["lastUpdate"].dump(),
            R"({"fromVersion":"0.9.15","toVersion":"0.9.16","status":"pending_install",)"
            R"("startedAt":"t0","completedAt":null})");
  EXPECT_NE(write_update_status(s).find("bad \xef\xbf\xbd byte"), std::string::npos);
}

TEST(UpdateOperations, CheckFlowAndItsRefusals) {
  HelmwiseUpdaterState state = configured_state();
  auto first = begin_update_check(state);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->phase, UpdatePhase::checking);
  EXPECT_FALSE(first->canCheck);

  // Busy: a second check and a download are both refused, with their stage.
  auto second = begin_update_check(state);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, "UPDATE_BUSY");
  EXPECT_EQ(second.error().stage, "update_check");
  EXPECT_EQ(second.error().technical.detail, "another update operation is running");
  EXPECT_EQ(second.error().title, "更新操作正在进行");
  EXPECT_FALSE(second.error().supportId.empty());
  auto download = begin_update_download(state);
  ASSERT_FALSE(download.ok());
  EXPECT_EQ(download.error().code, "UPDATE_BUSY");
  EXPECT_EQ(download.error().stage, "update_download");

  const UpdateStatus none = finish_update_check(state, std::nullopt);
  EXPECT_EQ(none.phase, UpdatePhase::up_to_date);
  EXPECT_TRUE(none.canCheck);
  EXPECT_FALSE(none.canDownload);
  EXPECT_TRUE(none.checkedAt.has_value());
  EXPECT_EQ(none.availableVersion, std::nullopt);
  auto nothing = begin_update_download(state);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().code, "UPDATE_NOT_AVAILABLE");
  EXPECT_EQ(nothing.error().technical.detail, "there is no checked update to download");

  ASSERT_TRUE(begin_update_check(state).ok());
  const UpdateStatus found = finish_update_check(state, offered());
  EXPECT_EQ(found.phase, UpdatePhase::available);
  EXPECT_EQ(found.availableVersion, "0.9.17");
  EXPECT_EQ(found.releaseNotes, "修复若干问题");
  EXPECT_EQ(found.publishedAt, "2026-03-01T08:00:00+08:00");
  EXPECT_TRUE(found.canDownload);
  EXPECT_FALSE(found.canInstall);
  EXPECT_EQ(found.channel, "beta");
}

TEST(UpdateOperations, ACheckIsAdmittedWhileNotConfigured) {
  // The command refuses an unconfigured updater before it gets here.
  HelmwiseUpdaterState state = build_updater_state({}, std::nullopt);
  auto begun = begin_update_check(state);
  ASSERT_TRUE(begun.ok());
  EXPECT_EQ(begun->phase, UpdatePhase::checking);
  // A failure recorded then offers no check.
  const UpdateStatus failed = record_update_failure(state, ErrorCode::UPDATE_CHECK_FAILED, "x");
  EXPECT_FALSE(failed.canCheck);
}

TEST(UpdateOperations, ReleaseNotesAreCutAtFourThousandCharacters) {
  const std::string astral = "\U0001F680";  // one character, four bytes
  struct Case {
    std::string notes;
    std::string shown;
  } cases[] = {
      {"", ""},
      {std::string(4000, 'a'), std::string(4000, 'a')},
      {std::string(4001, 'a'), std::string(4000, 'a') + "…"},
  };
  std::string astral_4000, astral_4001;
  for (int i = 0; i < 4000; ++i) astral_4000 += astral;
  astral_4001 = astral_4000 + "x";
  for (const Case& c : cases) EXPECT_EQ(cut_release_notes(c.notes), c.shown);
  EXPECT_EQ(cut_release_notes(astral_4000), astral_4000);
  EXPECT_EQ(cut_release_notes(astral_4001), astral_4000 + "…");

  HelmwiseUpdaterState state = configured_state();
  UpdateRecord record = offered();
  record.notes = astral_4001;
  ASSERT_TRUE(begin_update_check(state).ok());
  EXPECT_EQ(finish_update_check(state, record).releaseNotes, astral_4000 + "…");
  record.notes.reset();
  ASSERT_TRUE(begin_update_check(state).ok());
  EXPECT_EQ(finish_update_check(state, record).releaseNotes, std::nullopt);
}

// The whole percents that produced a status copy, -1 for null.
std::vector<int> progress_steps(const HelmwiseUpdaterState& state, std::size_t chunks,
                                std::uint64_t chunk, std::optional<std::uint64_t> length) {
  std::vector<int> steps;
  for (std::size_t i = 0; i < chunks; ++i) {
    if (auto s = record_download_progress(state, chunk, length)) {
      steps.push_back(s->progressPercent ? *s->progressPercent : -1);
    }
  }
  return steps;
}

TEST(UpdateOperations, ProgressIsReportedOnWholePercentChangesOnly) {
  std::vector<int> every_percent;
  for (int p = 1; p <= 100; ++p) every_percent.push_back(p);

  {
    HelmwiseUpdaterState state = state_with_update(false);
    auto start = begin_update_download(state);
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(start->status.progressPercent, 0);
    EXPECT_EQ(start->update, offered());
    // 1,000 single bytes: the first byte stays at 0 %, then one copy per percent.
    EXPECT_EQ(progress_steps(state, 1000, 1, 1000), every_percent);
    EXPECT_EQ(snapshot_update_status(state).downloadedBytes, 1000u);
    // More than announced: never above 100.
    EXPECT_EQ(progress_steps(state, 5, 10, 1000), std::vector<int>{});
    EXPECT_EQ(snapshot_update_status(state).progressPercent, 100);
  }
  {
    HelmwiseUpdaterState state = state_with_update(false);
    ASSERT_TRUE(begin_update_download(state).ok());
    EXPECT_EQ(progress_steps(state, 100, 10, 1000), every_percent);
  }
  for (std::optional<std::uint64_t> unknown : {std::optional<std::uint64_t>{}, {0}}) {
    HelmwiseUpdaterState state = state_with_update(false);
    ASSERT_TRUE(begin_update_download(state).ok());
    // Without a usable size: one copy (0 % to null) at the first chunk.
    EXPECT_EQ(progress_steps(state, 50, 10, unknown), std::vector<int>{-1});
    const UpdateStatus s = snapshot_update_status(state);
    EXPECT_EQ(s.downloadedBytes, 500u);
    EXPECT_EQ(s.totalBytes, unknown);
    const UpdateStatus done = finish_update_download(state, std::string(500, 'p'));
    EXPECT_EQ(done.progressPercent, 100);
    EXPECT_EQ(done.totalBytes, 500u);
  }
  {
    // Counters saturate instead of wrapping.
    HelmwiseUpdaterState state = state_with_update(false);
    ASSERT_TRUE(begin_update_download(state).ok());
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(progress_steps(state, 2, max / 2 + 1, std::nullopt), std::vector<int>{-1});
    EXPECT_EQ(snapshot_update_status(state).downloadedBytes, max);
  }
}

TEST(UpdateOperations, DownloadSuccessAndSignatureFailure) {
  HelmwiseUpdaterState state = state_with_update(false);
  ASSERT_TRUE(begin_update_download(state).ok());
  const UpdateStatus failed =
      record_update_failure(state, ErrorCode::UPDATE_SIGNATURE_INVALID, "bad sig");
  EXPECT_EQ(failed.phase, UpdatePhase::failed);
  EXPECT_EQ(failed.verification, UpdateVerification::failed);
  EXPECT_TRUE(failed.canDownload);
  EXPECT_FALSE(failed.canInstall);
  EXPECT_EQ(failed.blockerCode, "UPDATE_SIGNATURE_INVALID");
  EXPECT_EQ(failed.blockerMessage, "bad sig");

  auto again = begin_update_download(state);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status.verification, UpdateVerification::not_started);
  EXPECT_EQ(again->status.blockerCode, std::nullopt);
  const UpdateStatus ready = finish_update_download(state, "0123456789");
  EXPECT_EQ(ready.phase, UpdatePhase::ready_to_install);
  EXPECT_EQ(ready.verification, UpdateVerification::verified);
  EXPECT_EQ(ready.downloadedBytes, 10u);
  EXPECT_EQ(ready.totalBytes, 10u);
  EXPECT_TRUE(ready.canCheck && ready.canDownload && ready.canInstall);

  // Another failure keeps the verification as it was.
  const UpdateStatus other = record_update_failure(state, ErrorCode::UPDATE_INSTALL_FAILED, "x");
  EXPECT_EQ(other.verification, UpdateVerification::verified);
  EXPECT_TRUE(other.canInstall);
}

TEST(UpdateOperations, InstallTakesAndFailurePutsBack) {
  {
    HelmwiseUpdaterState state = configured_state();
    auto refused = begin_update_install(state);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "UPDATE_NOT_AVAILABLE");
    EXPECT_EQ(refused.error().stage, "update_install");
  }
  HelmwiseUpdaterState state = state_with_update(false);
  auto not_downloaded = begin_update_install(state);
  ASSERT_FALSE(not_downloaded.ok());
  EXPECT_EQ(not_downloaded.error().code, "UPDATE_NOT_DOWNLOADED");
  EXPECT_EQ(not_downloaded.error().technical.detail, "the signed update has not been downloaded");
  // The update stayed: a download still works.
  ASSERT_TRUE(begin_update_download(state).ok());
  (void)finish_update_download(state, "package-bytes");

  auto taken = begin_update_install(state);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->package, "package-bytes");
  EXPECT_EQ(taken->update, offered());
  EXPECT_EQ(taken->status.phase, UpdatePhase::installing);
  EXPECT_FALSE(taken->status.canInstall);
  // While installing the slots are empty: a second installation finds nothing.
  EXPECT_EQ(begin_update_install(state).error().code, "UPDATE_NOT_AVAILABLE");
  EXPECT_EQ(begin_update_check(state).error().code, "UPDATE_BUSY");

  const UpdateStatus failed =
      fail_update_install(state, std::move(taken->update), std::move(taken->package),
                          ErrorCode::UPDATE_INSTALL_FAILED, "installer said no");
  EXPECT_EQ(failed.phase, UpdatePhase::failed);
  EXPECT_TRUE(failed.canCheck && failed.canDownload && failed.canInstall);
  EXPECT_EQ(failed.blockerMessage, "installer said no");
  auto retried = begin_update_install(state);
  ASSERT_TRUE(retried.ok()) << "no new check or download needed";
  EXPECT_EQ(retried->package, "package-bytes");

  const UpdateStatus restart = mark_restart_required(state);
  EXPECT_EQ(restart.phase, UpdatePhase::restart_required);
  EXPECT_TRUE(restart.requiresRestart);
  EXPECT_FALSE(restart.canCheck || restart.canDownload || restart.canInstall);
}

TEST(UpdateOperations, APoisonedLockNeverBlocksAndChangesNothing) {
  HelmwiseUpdaterState state = state_with_update(true);
  poison(state);
  EXPECT_TRUE(state.inner->poisoned());

  const UpdateStatus read = snapshot_update_status(state);
  EXPECT_EQ(read, unavailable_update_status("更新状态暂时不可用。"));
  EXPECT_EQ(read.phase, UpdatePhase::failed);
  EXPECT_FALSE(read.configured);
  EXPECT_EQ(read.channel, "internal-test");
  EXPECT_EQ(read.blockerCode, "UPDATE_STATE_UNAVAILABLE");
  EXPECT_EQ(read.lastUpdate, std::nullopt);

  for (const ErrorContract& refused :
       {begin_update_check(state).error(), begin_update_download(state).error(),
        begin_update_install(state).error()}) {
    EXPECT_EQ(refused.code, "UPDATE_STATE_UNAVAILABLE");
    EXPECT_EQ(refused.technical.detail, "update state lock is unavailable");
  }
  EXPECT_EQ(record_update_failure(state, ErrorCode::UPDATE_CHECK_FAILED, "own text").blockerMessage,
            "own text");
  EXPECT_EQ(fail_update_install(state, offered(), "p", ErrorCode::UPDATE_INSTALL_FAILED, "why")
                .blockerMessage,
            "why");
  EXPECT_EQ(mark_restart_required(state).blockerMessage, "更新已安装，需要重新启动Helmwise。");
  EXPECT_EQ(finish_update_check(state, offered()).blockerMessage, "更新状态暂时不可用。");
  EXPECT_EQ(record_download_progress(state, 10, 100), std::nullopt);
}

TEST(UpdateOperations, ErrorsAreRedactedAndEventsCarryTheStatus) {
  const ErrorContract e = update_error(kUpdateDownloadOp, ErrorCode::UPDATE_DOWNLOAD_FAILED,
                                       "GET https://user:hunter2secret@cdn.example.test/p failed");
  EXPECT_EQ(e.code, "UPDATE_DOWNLOAD_FAILED");
  EXPECT_EQ(e.stage, "update_download");
  EXPECT_EQ(e.technical.detail.find("hunter2secret"), std::string::npos) << e.technical.detail;
  EXPECT_EQ(e.suggestedAction, "retry_update_download");

  test::RecordingApp sink;
  const UpdateStatus s = snapshot_update_status(configured_state());
  emit_update_status(sink, s);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "helmwise-update-status");
  EXPECT_EQ(events[0].payload, to_json_value(s));
}

}  // namespace
}  // namespace helmwise
