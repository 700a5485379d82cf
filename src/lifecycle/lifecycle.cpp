/*
 * Reports how Helmwise stands on this machine and runs the lifecycle actions against that report.
 * perform_lifecycle_action reads the status, checks the request against it, dispatches through
 * run_action and reads the status again, so its answer shows presence before and after. The status
 * and the restore both build on earlier_settings, which collects known values and config backups
 * from committed snapshots. Uninstalling takes two calls joined by UNINSTALL_HANDOFF_STARTED: the
 * action sets it and starts the uninstaller, then finish_uninstall_handoff takes it back and ends
 * the application.
 */
#include "lifecycle/lifecycle.h"

#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>

#include "codex_app/package_evidence.h"
#include "common/app_paths.h"
#include "common/identifiers.h"
#include "common/state_read.h"
#include "common/utf8.h"
#include "lifecycle/failure_texts.h"
#include "os/fs.h"
#include "os/process.h"
#include "setup/codex_config.h"
#include "setup/install_state.h"
#include "transactions/file_steps.h"
#include "transactions/recovery.h"
#include "transactions/restore.h"

namespace helmwise {

std::atomic<bool> UNINSTALL_HANDOFF_STARTED{false};

namespace {
namespace fs = std::filesystem;

constexpr std::string_view kUninstallHelmwise = "uninstall_helmwise";
constexpr std::string_view kOpenOfficialAppManagement = "open_official_app_management";
constexpr std::string_view kDeleteHelmwiseData = "delete_helmwise_data";
constexpr std::string_view kRestorePreHelmwiseConfig = "restore_pre_helmwise_config";

// One row of what an action answers.
struct Outcome {
  const char* status;
  // False for the hand-offs too: their work happens in another program, after this answer.
  bool changed;
  // True only in kUninstallStarted, whose uninstaller waits for the application to end.
  bool appExitRequested;
  const char* summary;
};

constexpr Outcome kUninstallStarted{
    "handoff_started", false, true,
    "已启动 Helmwise卸载程序；Codex 应用、Codex 设置和Helmwise数据默认保留"};
constexpr Outcome kAppManagementOpened{"handoff_started", false, false,
                                       "已打开系统应用管理；Codex 的卸载由操作系统单独确认"};
constexpr Outcome kDataDeleted{"completed", true, false,
                               "已删除Helmwise运行数据、备份、主题和保存的密钥"};
constexpr Outcome kNoData{"not_needed", false, false, "当前没有Helmwise运行数据"};
constexpr Outcome kConfigRestored{"completed", true, false,
                                  "已移除Helmwise管理的 Codex 设置，其他设置保持不变"};
constexpr Outcome kUserSettingsRestored{"completed", true, false,
                                        "已恢复你使用Helmwise之前的模型设置，其他设置保持不变"};
constexpr Outcome kNoManagedConfig{"not_needed", false, false, "当前没有Helmwise管理的 Codex 设置"};

fs::path running_executable() {
  auto exe = os::current_executable();
  // An empty path has no folder, so no uninstaller is found beside it.
  return exe ? *exe : fs::path();
}

// Accepts 1 to 64 ASCII bytes: "delete_helmwise_data" passes, while a capital, a hyphen or a byte
// of a multi-byte UTF-8 character fails.
bool is_action_id_form(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The confirmation an action needs, or nothing for one that needs none.
std::optional<std::string_view> required_confirmation(std::string_view id) {
  if (id == kUninstallHelmwise) return "UNINSTALL_HELMWISE";
  if (id == kDeleteHelmwiseData) return "DELETE_HELMWISE_DATA";
  if (id == kRestorePreHelmwiseConfig) return "PXXQJXO_IXQXWZZ_NWBSVYKJNCHFW";
  return std::nullopt;
}

LifecyclePresence presence_of(const LifecycleStatus& status) {
  return {status.managedConfigPresent, status.helmwiseDataPresent, status.officialAppInstalled};
}

// Looks for the uninstaller before touching the flag, so a missing one leaves no hand-off
// recorded. The exchange then lets just one of several simultaneous callers reach the spawn.
Result<Outcome> uninstall_helmwise(const fs::path& executable) {
  auto uninstaller = find_helmwise_uninstaller_beside(executable);
  if (!uninstaller) return failure(kNoUninstaller);
  // A hand-off under way already has its uninstaller running; answer as the
  // first call did rather than starting a second one.
  if (UNINSTALL_HANDOFF_STARTED.exchange(true)) return kUninstallStarted;
  if (Status started = os::spawn_detached({uninstaller->string(), {}}); !started) {
    // Left set, the flag would make the next attempt answer kUninstallStarted with no uninstaller
    // running.
    UNINSTALL_HANDOFF_STARTED.store(false);
    return failure(kUninstallerStartFailed + started.error());
  }
  return kUninstallStarted;
}

Result<Outcome> open_official_app_management() {
  if (Status opened = open_system_app_management(); !opened)
    return std::move(opened).take_failure();
  return kAppManagementOpened;
}

Result<Outcome> delete_helmwise_data() {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  // Checked again here, whatever the status said: the settings must not be
  // left pointing at a helper and a key that are about to go.
  auto managed =
      codex_config_has_managed_content(paths->codexConfigPath, helmwise_values_in(paths->stateDir));
  if (!managed) return std::move(managed).take_failure();
  if (*managed) return failure(kDataStillInUse);

  // This can be the parent of the state folder, in which case everything else inside that parent
  // is removed as well.
  const fs::path dir = helmwise_data_dir(paths->stateDir);
  // Only a missing folder means there is nothing to delete; metadata that
  // cannot be read is a failure, not "no data".
  auto present = tx_detail::anything_at(dir);
  if (!present) return failure(kDataDeleteFailed + present.error());
  if (!*present) return kNoData;

  if (Status removed = os::remove_tree(dir); !removed) {
    return failure(kDataDeleteFailed + removed.error());
  }
  return kDataDeleted;
}

// What restoring the user's settings reads: Helmwise's values (the routing
// state's and those of every earlier one) and the config.toml backups of
// the committed snapshots, newest first.
struct EarlierSettings {
  // Starts with the values of the current state folder and grows with each snapshot whose install
  // state parses.
  HelmwiseValues known;
  // One entry per snapshot; an empty optional keeps the place of a snapshot for which
  // snapshot_backup gave no config.
  std::vector<std::optional<std::string>> backups;
};

Result<EarlierSettings> earlier_settings(const fs::path& state_dir,
                                         const std::vector<ManagedFile>& files) {
  EarlierSettings earlier{helmwise_values_in(state_dir), {}};
  auto snapshots = list_committed_snapshots(state_dir, files);
  if (!snapshots) return std::move(snapshots).take_failure();
  // The list runs from oldest to newest, so it is walked backwards: snapshots A, B, C give backups
  // C, B, A.
  for (auto it = snapshots->rbegin(); it != snapshots->rend(); ++it) {
    earlier.backups.push_back(snapshot_backup(*it, "codex-config"));
    auto state = snapshot_backup(*it, "runtime-state");
    // Such a snapshot still counts for its config backup, pushed above.
    if (!state || state->empty()) continue;
    // A state that does not parse is passed over, so one damaged snapshot blocks neither the
    // status nor the restore; its values merely stay unknown.
    if (auto parsed = deserialize_install_state(*state)) earlier.known.add(*parsed);
  }
  return earlier;
}

Result<Outcome> restore_pre_helmwise_config() {
  auto ready = recovered_paths();
  if (!ready) return std::move(ready).take_failure();
  const fs::path& config = ready->paths.codexConfigPath;

  auto earlier = earlier_settings(ready->paths.stateDir, ready->files);
  if (!earlier) return std::move(earlier).take_failure();
  // Read before the transaction because the closing answer depends on how the file stood then;
  // after a successful run no managed content is left to judge by.
  auto managed = codex_config_has_managed_content(config, earlier->known);
  if (!managed) return std::move(managed).take_failure();
  auto restorable = codex_settings_restorable(config, earlier->backups, earlier->known);
  if (!restorable) return std::move(restorable).take_failure();
  // Tests restorable rather than managed: after a disconnect managed is false, yet the user's
  // earlier settings may still be waiting in a backup.
  if (!*restorable) return kNoManagedConfig;

  // The transaction body can answer only a Status, so whether the file changed leaves it through
  // this captured variable.
  bool changed = false;
  Status done = run_in_transaction(
      ready->paths, ready->files,
      {"lifecycle_restore_config", kOriginalRestoreFailed, kOriginalRestoreCommitFailed},
      [&]() -> Status {
        auto restored =
            restore_codex_settings_before_helmwise(config, earlier->backups, earlier->known);
        if (!restored) return std::move(restored).take_failure();
        // Checked inside the transaction, so managed content that survived the rewrite fails the
        // body and the change is rolled back instead of committed.
        auto checked = ensure_managed_config_removed(config, *restored, earlier->known);
        if (!checked) return std::move(checked).take_failure();
        changed = *checked;
        return {};
      });
  if (!done) return std::move(done).take_failure();
  if (!changed) return kNoManagedConfig;
  // After a disconnect nothing of Helmwise's was left: the user's values came back.
  return *managed ? kConfigRestored : kUserSettingsRestored;
}

// The last line takes whatever the comparisons leave over, so the id must have passed
// check_lifecycle_action first; an unknown id would start the restore. A fifth action needs a
// branch here as well as an entry in that check.
Result<Outcome> run_action(std::string_view id, const fs::path& executable) {
  if (id == kUninstallHelmwise) return uninstall_helmwise(executable);
  if (id == kOpenOfficialAppManagement) return open_official_app_management();
  if (id == kDeleteHelmwiseData) return delete_helmwise_data();
  return restore_pre_helmwise_config();
}

}  // namespace

std::optional<fs::path> find_helmwise_uninstaller_beside(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  // A bare file name has no parent; without this return the candidate would be plain
  // "uninstall.exe", looked up in the current directory.
  if (folder.empty()) return std::nullopt;
  fs::path candidate = folder / "uninstall.exe";
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as no
  // uninstaller.
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

fs::path helmwise_data_dir(const fs::path& state_dir) {
  fs::path parent = state_dir.parent_path();
  // "/data/Helmwise/state" gives "/data/Helmwise", but "/data/helmwise/state" comes back unchanged
  // because the comparison is case-sensitive. Deletion removes the folder returned here, so a
  // looser match would widen what is deleted.
  if (!parent.empty() && parent.filename().native() == "Helmwise") return parent;
  return state_dir;
}

// A failure to read the paths, the package evidence, the snapshots or the Codex settings fails the
// whole status, so no action is checked against a half-filled one. Only the lookups of the
// uninstaller and the data folder turn an error into "absent".
Result<LifecycleStatus> read_lifecycle_status(const fs::path& executable) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  auto evidence = detect_official_codex();
  if (!evidence) return std::move(evidence).take_failure();
  const bool uninstaller = find_helmwise_uninstaller_beside(executable).has_value();
  // The restore's own reading decides whether it is offered: it may read
  // every snapshot, as the action does.
  auto earlier = earlier_settings(paths->stateDir, managed_file_set(*paths));
  if (!earlier) return std::move(earlier).take_failure();
  auto managed = codex_config_has_managed_content(paths->codexConfigPath, earlier->known);
  if (!managed) return std::move(managed).take_failure();
  auto restorable =
      codex_settings_restorable(paths->codexConfigPath, earlier->backups, earlier->known);
  if (!restorable) return std::move(restorable).take_failure();
  std::error_code ec;
  const bool data = fs::is_directory(helmwise_data_dir(paths->stateDir), ec);

  LifecycleStatus status;
  status.helmwiseUninstallMode = uninstaller ? "nsis" : "unavailable";
  status.helmwiseUninstallAvailable = uninstaller;
  status.managedConfigPresent = *managed;
  status.preHelmwiseConfigRestorable = *restorable;
  status.helmwiseDataPresent = data;
  status.officialAppInstalled = evidence->installed;
  status.officialAppTrusted = evidence->trusted;
  // Repeats managedConfigPresent: as long as Codex's settings hold managed content,
  // check_lifecycle_action refuses the deletion.
  status.dataRemovalBlocked = *managed;
  return status;
}

Result<LifecycleStatus> read_lifecycle_status() {
  return read_lifecycle_status(running_executable());
}

Result<std::string> check_lifecycle_action(const LifecycleActionRequest& request,
                                           const LifecycleStatus& status) {
  // Callers go on with this trimmed copy, which is also the id reported in the result.
  const std::string id(trim_unicode(request.actionId));
  if (!is_action_id_form(id)) return failure(kLifecycleActionIdInvalid);
  if (id != kUninstallHelmwise && id != kOpenOfficialAppManagement && id != kDeleteHelmwiseData &&
      id != kRestorePreHelmwiseConfig) {
    return failure(kLifecycleActionIdInvalid);
  }
  // The confirmation is compared exactly, without the trimming the id gets, so a trailing space is
  // refused. For open_official_app_management `wanted` is empty and whatever confirmation was sent
  // is ignored.
  if (auto wanted = required_confirmation(id); wanted && request.confirmation != *wanted) {
    return failure(kLifecycleReconfirm);
  }
  // These two tests rely on a status read a moment ago. uninstall_helmwise and
  // delete_helmwise_data look again themselves, since the files may have changed in between.
  if (id == kUninstallHelmwise && !status.helmwiseUninstallAvailable)
    return failure(kNoUninstaller);
  if (id == kDeleteHelmwiseData && status.dataRemovalBlocked) return failure(kDataStillInUse);
  return id;
}

Result<LifecycleActionResult> perform_lifecycle_action(const LifecycleActionRequest& request,
                                                       const fs::path& executable) {
  auto before = read_lifecycle_status(executable);
  if (!before) return std::move(before).take_failure();
  auto id = check_lifecycle_action(request, *before);
  if (!id) return std::move(id).take_failure();
  auto outcome = run_action(*id, executable);
  if (!outcome) return std::move(outcome).take_failure();
  // What the action did stays done even when this read fails.
  auto after = read_lifecycle_status(executable);
  if (!after) return std::move(after).take_failure();

  LifecycleActionResult result;
  result.actionId = std::move(*id);
  result.status = outcome->status;
  result.changed = outcome->changed;
  result.appExitRequested = outcome->appExitRequested;
  result.summary = outcome->summary;
  result.before = presence_of(*before);
  // After a hand-off this shows the moment just after the launch, not what the uninstaller or the
  // user goes on to do.
  result.after = presence_of(*after);
  return result;
}

Result<LifecycleActionResult> perform_lifecycle_action(const LifecycleActionRequest& request) {
  return perform_lifecycle_action(request, running_executable());
}

Status open_system_app_management() {
  // The CLI is not a package of the system, so there is no such page for it.
  if (on_codex_cli_road()) return failure(kAppManagementUnsupported);
  auto evidence = detect_official_codex();
  if (!evidence) return std::move(evidence).take_failure();
  if (!evidence->installed) return failure(kCodexNotDetectedNow);
  // Success means only that Explorer was started with the settings address, not that the page
  // appeared or that anything was uninstalled.
  if (Status started = os::spawn_detached({"explorer.exe", {"ms-settings:appsfeatures"}});
      !started) {
    return failure(kAppManagementFailed + started.error());
  }
  return {};
}

// Hands `changed` back untouched, so false is still a success: the restore then answers
// kNoManagedConfig. Only managed content still present, or a failed read, is a failure.
Result<bool> ensure_managed_config_removed(const fs::path& codex_config_path, bool changed,
                                           const HelmwiseValues& known) {
  auto present = codex_config_has_managed_content(codex_config_path, known);
  if (!present) return std::move(present).take_failure();
  if (*present) return failure(kManagedConfigRemains);
  return changed;
}

void exit_after_handoff_delay(ipc::AppExit& app) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  app.exit(0);
}

Status finish_uninstall_handoff(ipc::AppExit& app) {
  // The exchange makes each hand-off good for one exit: after one start, a second call finds false
  // and is refused.
  if (!UNINSTALL_HANDOFF_STARTED.exchange(false)) return failure(kUninstallHandoffNotStarted);
  // std::thread throws system_error when no thread can be started. The flag is already taken back
  // by then, so a repeated call would be refused and could not end the application.
  try {
    // The detached thread keeps a reference to `app`, which therefore has to outlive the 500 ms
    // sleep and the exit call.
    std::thread([&app] { exit_after_handoff_delay(app); }).detach();
  } catch (const std::system_error&) {
    // The uninstaller is already running and waits for Helmwise to go: end
    // now rather than stay, even if the answer may not reach the page.
    app.exit(0);
  }
  return {};
}

}  // namespace helmwise
