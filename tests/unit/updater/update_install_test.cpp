/*
 * Covers installing a downloaded update, confirming its health afterwards, and handing the package
 * to a launcher process. The receipt file links the first two: it says pending_install before the
 * installer runs, becomes install_failed if the installer reports an error, and turns healthy when
 * the expected version confirms it. The fixtures put that file in a temporary folder, gather
 * status events in a recording app and replace installer and restart with callbacks. A state has
 * to go through a check and a download before an install is accepted. The hand-off test runs a
 * real shell script, so it needs a POSIX shell and GNU stat.
 */
#include "updater/update_install.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_app.h"
#include "support/temp_home.h"
#include "updater/failure_texts.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;

// An installer that records what it was given.
struct Hooks {
  // Both callbacks hold a pointer to this object, so it must outlive what is returned. They read
  // its fields when called, so fail_with can be changed between installs.
  UpdateInstallHooks get() {
    return {[this](const UpdateRecord& update, std::string_view package) -> Status {
              installed.push_back({update.version, std::string(package)});
              // Reads the receipt while the installer is "running", since a look after the install
              // returns could not prove the order. value() throws if there is no receipt, so a
              // missing one can't pass unnoticed.
              if (receipt_path)
                receipt_when_installing = load_update_receipt(*receipt_path)->value();
              // The call is recorded before the failure is returned, so failed attempts count in
              // installed too.
              if (fail_with) return failure(*fail_with);
              return {};
            },
            [this] { ++restarts; }};
  }
  std::vector<std::pair<std::string, std::string>> installed;
  std::optional<std::string> fail_with;
  std::optional<fs::path> receipt_path;
  std::optional<UpdateReceiptV1> receipt_when_installing;
  int restarts = 0;
};

class UpdateInstall : public ::testing::Test {
 protected:
  // A state whose package was downloaded and verified.
  HelmwiseUpdaterState downloaded(const std::optional<fs::path>& roaming) {
    // The check comes first because it supplies the update that the downloaded package belongs to.
    HelmwiseUpdaterState state = build_updater_state({}, roaming);
    UpdateRecord update;
    update.version = "0.9.17";
    update.download_url = "https://example.invalid/p";
    finish_update_check(state, update);
    finish_update_download(state, "installer bytes");
    hooks.receipt_path = state.receipt_path;
    return state;
  }
  // The updater sends nothing but its status.
  void TearDown() override {
    // Looks at the fixture's own sink only; tests that make a separate RecordingApp have to check
    // that one themselves.
    for (const auto& e : sink.events()) EXPECT_EQ(e.name, "helmwise-update-status");
  }

  test::TempHome home;
  test::RecordingApp sink;
  Hooks hooks;
};

TEST_F(UpdateInstall, ThePendingReceiptIsOnDiskBeforeTheInstallerStarts) {
  HelmwiseUpdaterState state = downloaded(home.root() / "roaming");
  auto done = install_helmwise_update(state, sink, hooks.get());
  ASSERT_TRUE(done.ok()) << done.error().technical.detail;

  ASSERT_EQ(hooks.installed.size(), 1u);
  EXPECT_EQ(hooks.installed[0], (std::pair<std::string, std::string>{"0.9.17", "installer bytes"}));
  ASSERT_TRUE(hooks.receipt_when_installing);
  EXPECT_EQ(hooks.receipt_when_installing->status, "pending_install");
  EXPECT_EQ(hooks.receipt_when_installing->fromVersion, build::kVersion);
  EXPECT_EQ(hooks.receipt_when_installing->toVersion, "0.9.17");
  EXPECT_FALSE(hooks.receipt_when_installing->completedAt);

  // An installer that came back without ending the process: restart.
  EXPECT_EQ(hooks.restarts, 1);
  EXPECT_EQ(done->phase, UpdatePhase::restart_required);
  // A successful install sends two statuses in this order, and the returned status matches the
  // second.
  const auto events = sink.payloads("helmwise-update-status");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("phase"), "installing");
  EXPECT_EQ(events[1].at("phase"), "restart_required");
}

TEST_F(UpdateInstall, ReceiptFailuresNeverStartTheInstaller) {
  // With a plain file at this path the updates folder can't be created beneath it. The second
  // round has no roaming folder, hence no receipt path at all.
  test::write_text(home.root() / "roaming", "a file where the folder should be");
  for (const std::optional<fs::path>& roaming :
       {std::optional<fs::path>(home.root() / "roaming"), std::optional<fs::path>()}) {
    // Fresh for each round, so the count of one event below is per attempt and not a running
    // total.
    test::RecordingApp events;
    HelmwiseUpdaterState state = downloaded(roaming);
    auto refused = install_helmwise_update(state, events, hooks.get());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "UPDATE_RECEIPT_FAILED");
    EXPECT_EQ(refused.error().stage, "update_install");
    const std::string expected = roaming ? kUpdatesFolderFailed + std::string("Not a directory")
                                         : std::string("update receipt path is unavailable");
    EXPECT_EQ(refused.error().technical.detail, expected);

    const UpdateStatus now = snapshot_update_status(state);
    EXPECT_EQ(now.phase, UpdatePhase::failed);
    EXPECT_EQ(now.blockerCode, "UPDATE_RECEIPT_FAILED");
    EXPECT_TRUE(now.canInstall) << "update and package are back";
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].name, "helmwise-update-status");
  }
  // The hooks are shared by both rounds, so this one check covers them both.
  EXPECT_TRUE(hooks.installed.empty());
}

TEST_F(UpdateInstall, AnInstallerErrorLeavesAFailedReceiptAndARetry) {
  HelmwiseUpdaterState state = downloaded(home.root() / "roaming");
  hooks.fail_with = "could not start the installer launcher: No such file or directory";
  auto refused = install_helmwise_update(state, sink, hooks.get());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "UPDATE_INSTALL_FAILED");
  EXPECT_EQ(refused.error().technical.detail, *hooks.fail_with);

  auto receipt = load_update_receipt(*state.receipt_path);
  ASSERT_TRUE(receipt.ok() && *receipt);
  EXPECT_EQ((*receipt)->status, "install_failed");
  // The completion time is set for a failed install as well; it is absent only while the receipt
  // is pending.
  EXPECT_TRUE((*receipt)->completedAt);

  const UpdateStatus now = snapshot_update_status(state);
  EXPECT_EQ(now.phase, UpdatePhase::failed);
  EXPECT_EQ(now.blockerCode, "UPDATE_INSTALL_FAILED");
  EXPECT_TRUE(now.canInstall);
  ASSERT_TRUE(now.lastUpdate);
  EXPECT_EQ(now.lastUpdate->status, "install_failed");
  EXPECT_EQ(hooks.restarts, 0);

  // Retried at once, without a new check or download.
  hooks.fail_with.reset();
  // Works on the same state because the failed attempt put the update and its package back.
  EXPECT_TRUE(install_helmwise_update(state, sink, hooks.get()).ok());
  // One entry from the failed attempt and one from the retry.
  EXPECT_EQ(hooks.installed.size(), 2u);
}

TEST_F(UpdateInstall, RefusalsSendNothing) {
  test::RecordingApp events;
  HelmwiseUpdaterState state = build_updater_state({}, home.root() / "roaming");
  // The check is finished but no package was stored, which is the case under test.
  finish_update_check(state, UpdateRecord{"0.9.17", {}, {}, "https://example.invalid/p", "", {}});
  const UpdateStatus before = snapshot_update_status(state);
  auto refused = install_helmwise_update(state, events, hooks.get());
  EXPECT_EQ(refused.error().code, "UPDATE_NOT_DOWNLOADED");
  EXPECT_EQ(refused.error().stage, "update_install");
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(hooks.installed.empty());
  // The whole status is compared: this refusal leaves the phase and blocker as they were, unlike a
  // receipt failure, which moves the phase to failed.
  EXPECT_EQ(snapshot_update_status(state), before);
}

class HealthConfirmation : public ::testing::Test {
 protected:
  // Each call builds a new state over the same folder, much like a restarted program: only the
  // receipt on disk carries over.
  HelmwiseUpdaterState state() { return build_updater_state({}, home.root() / "roaming"); }
  void write_receipt(const std::string& status, const std::string& to_version) {
    UpdateReceiptV1 receipt{1, "0.9.16", to_version, status, "2026-03-01T08:00:00Z", {}};
    // An ASSERT in a helper ends just the helper; the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(save_update_receipt(*state().receipt_path, receipt).ok());
  }
  std::string receipt_text() { return test::read_text(*state().receipt_path); }
  // The updater sends nothing but its status.
  void TearDown() override {
    for (const auto& e : sink.events()) EXPECT_EQ(e.name, "helmwise-update-status");
  }

  test::TempHome home;
  test::RecordingApp sink;
};

TEST_F(HealthConfirmation, AMatchingPendingReceiptBecomesHealthyOnce) {
  write_receipt("pending_install", "0.9.17");
  HelmwiseUpdaterState s = state();
  auto healthy = confirm_helmwise_update_health(s, sink, "0.9.17");
  ASSERT_TRUE(healthy.ok()) << healthy.error().technical.detail;
  ASSERT_TRUE(healthy->lastUpdate);
  EXPECT_EQ(healthy->lastUpdate->status, "healthy");
  auto receipt = load_update_receipt(*s.receipt_path);
  EXPECT_EQ((*receipt)->status, "healthy");
  EXPECT_TRUE((*receipt)->completedAt);
  EXPECT_EQ(sink.events().size(), 1u);

  // The receipt is no longer pending, so a second confirmation succeeds but sends no event and
  // leaves the file's text unchanged.
  const std::string after = receipt_text();
  auto again = confirm_helmwise_update_health(s, sink, "0.9.17");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(receipt_text(), after);
}

TEST_F(HealthConfirmation, OtherReceiptsAreLeftAlone) {
  struct Case {
    const char* status;
    const char* to_version;
  } cases[] = {{"pending_install", "0.9.18"},
               {"install_failed", "0.9.17"},
               {"healthy", "0.9.17"},
               {"Pending_Install", "0.9.17"}};
  // Confirmation needs both the exact status, case included, and the running version as target.
  // Each case misses one of them, and the answer is then simply the current status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    write_receipt(c.status, c.to_version);
    const std::string before = receipt_text();
    HelmwiseUpdaterState s = state();
    auto answer = confirm_helmwise_update_health(s, sink, "0.9.17");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, snapshot_update_status(s));
    EXPECT_EQ(receipt_text(), before);
  }
  // Having no receipt is not an error either.
  fs::remove(*state().receipt_path);
  HelmwiseUpdaterState none = state();
  EXPECT_TRUE(confirm_helmwise_update_health(none, sink, "0.9.17").ok());
  // The sink has seen all four cases and the call without a receipt, so none of them sent an
  // event.
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(HealthConfirmation, AnUnsupportedReceiptIsAFailure) {
  write_receipt("pending_install", "0.9.17");
  HelmwiseUpdaterState s = state();
  std::string text = receipt_text();
  // 18 is the length of the searched text, which relies on the saved JSON having one space after
  // the colon; if it isn't found, replace throws. The state was built while the file still said 1,
  // so the refusal shows that confirming reads the file again.
  text.replace(text.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 2");
  test::write_text(*s.receipt_path, text);

  auto refused = confirm_helmwise_update_health(s, sink, "0.9.17");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "UPDATE_RECEIPT_FAILED");
  EXPECT_EQ(refused.error().stage, "update_health");
  EXPECT_EQ(snapshot_update_status(s).phase, UpdatePhase::failed);
  EXPECT_EQ(snapshot_update_status(s).blockerMessage, kReceiptVersionUnsupported);
  EXPECT_EQ(sink.events().size(), 1u);
}

// The real hand-off with a stand-in launcher that reports what it was given.
TEST(InstallerHandOff, WritesAPrivateInstallerStartsTheLauncherAndExits) {
  test::TempHome home;
  const fs::path report = home.root() / "launched";
  const fs::path launcher = home.root() / "launcher.sh";
  // The script notes the modes of the installer's folder and file, appends the file's bytes, and
  // then renames the finished report into place. Without the rename the wait below could see a
  // half-written report. It removes the folder last, as the bytes must be read first.
  test::write_text(launcher, "#!/bin/sh\nstat -c '%a' \"$(dirname \"$1\")\" \"$1\" > '" +
                                 report.string() + ".tmp'\ncat \"$1\" >> '" + report.string() +
                                 ".tmp'\nmv '" + report.string() + ".tmp' '" + report.string() +
                                 "'\nrm -r \"$(dirname \"$1\")\"\n");
  fs::permissions(launcher, fs::perms::owner_all);

  std::optional<int> exit_code;
  // The exit is a callback, so the test process lives on and can see the code.
  ASSERT_TRUE(hand_off_to_installer(launcher.string(), "installer bytes", [&](int code) {
                exit_code = code;
              }).ok());
  EXPECT_EQ(exit_code, 0);
  // The launcher runs as its own process and may finish after the call returns, so the test polls,
  // for ten seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One 700 for the folder and one for the file: access for the owner alone.
  EXPECT_EQ(test::read_text(report), "700\n700\ninstaller bytes");

  // Cleared so that the checks below prove exit was not called when the launcher is missing or its
  // path is empty.
  exit_code.reset();
  auto refused = hand_off_to_installer((home.root() / "missing").string(), "x",
                                       [&](int code) { exit_code = code; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "could not start the installer launcher: No such file or directory");
  EXPECT_FALSE(exit_code);
  EXPECT_EQ(hand_off_to_installer("", "x", [&](int code) { exit_code = code; }).error(),
            "the installer launcher is not configured");
  EXPECT_FALSE(exit_code);
}

}  // namespace
}  // namespace helmwise
