/*
 * Puts together the record for the account page from three sources: the login file, the saved
 * snapshot and Codex's local data. All three are read on each call, and the login then decides the
 * state, the message and whether a profile is filled in. The login's secrets have to be held
 * before any text is masked, and the texts masked before they are copied into the message or the
 * status.
 */
#include "codex_account/account_status.h"

#include <variant>

#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "common/record_fields.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;

// An earlier import takes precedence over the login: with a snapshot the message gives its import
// time, even if another account is logged in now. The email goes into the text as it is, so the
// profile must be masked before this call.
std::string chatgpt_message(const CodexAccountProfile& profile,
                            const std::optional<AccountSnapshotV1>& snapshot) {
  if (snapshot) return "上次导入于 " + snapshot->importedAt;
  if (!profile.email) return "已登录 Codex 账号，可导入到本地";
  return "已登录 " + *profile.email + "，可导入到本地";
}

}  // namespace

namespace {
// The page sees just the members listed here, so a new member of the status needs its entry too.
constexpr auto kCodexAccountStatusFields = json::record(
    "CodexAccountStatus", json::field("schemaVersion", &CodexAccountStatus::schemaVersion),
    json::field("loginState", &CodexAccountStatus::loginState),
    json::field("authMode", &CodexAccountStatus::authMode),
    json::field("authPath", &CodexAccountStatus::authPath),
    json::field("lastRefresh", &CodexAccountStatus::lastRefresh),
    json::field("profile", &CodexAccountStatus::profile),
    json::field("snapshot", &CodexAccountStatus::snapshot),
    json::field("snapshotPath", &CodexAccountStatus::snapshotPath),
    json::field("localData", &CodexAccountStatus::localData),
    json::field("message", &CodexAccountStatus::message));
}  // namespace

json::Value to_json_value(const CodexAccountStatus& status) {
  return json::write(status, kCodexAccountStatusFields);
}

Result<CodexAccountStatus> load_codex_account_status(const fs::path& codex_home,
                                                     const fs::path& state_dir) {
  const fs::path auth_path = codex_home / "auth.json";
  std::optional<AccountSnapshotV1> snapshot = read_account_snapshot(state_dir);
  CodexLocalData local = collect_codex_local_data(codex_home);
  auto outcome = read_codex_auth(auth_path);
  // A missing snapshot does not stop the status, but an unusable login file does, and what was
  // read above is dropped.
  if (!outcome) return std::move(outcome).take_failure();

  CodexAccountStatus status;
  status.authPath = path_to_text(auth_path);
  status.snapshotPath = path_to_text(state_dir / kAccountSnapshotFile);
  // What an account service wrote may echo the login's secrets, also in a
  // snapshot saved before they were masked on the way in.
  HeldSecrets held;
  if (auto* chatgpt = std::get_if<CodexAuthOutcome::ChatGpt>(&outcome->login)) {
    hold_login_secrets(held, chatgpt->state);
    mask_profile_texts(chatgpt->state.profile);
    status.loginState = "chatgpt";
    status.authMode = chatgpt->state.auth_mode;
    status.lastRefresh = chatgpt->state.last_refresh;
    // Comes after the masking, because the message repeats the email, and before the profile is
    // moved away in the next step.
    status.message = chatgpt_message(chatgpt->state.profile, snapshot);
    status.profile = std::move(chatgpt->state.profile);
  } else if (auto* key = std::get_if<CodexAuthOutcome::ApiKey>(&outcome->login)) {
    status.loginState = "api_key";
    status.authMode = key->auth_mode;
    // The profile and last refresh stay empty, yet a snapshot from an earlier account login is
    // still returned below.
    status.message = "当前是 API Key 登录方式，没有可导入的 Codex 账号信息";
  } else {
    status.loginState = "not_logged_in";
    status.message = kImportNotLoggedIn;
  }
  // Runs for every login state, while `held` is still in scope; that is why it is declared outside
  // the branches.
  if (snapshot) mask_snapshot_texts(*snapshot);
  status.snapshot = std::move(snapshot);
  status.localData = std::move(local);
  return status;
}

Result<CodexAccountStatus> codex_account_status_task() {
  auto paths = resolve_app_paths();
  // The state folder is resolved first, so its failure is the one reported when the Codex home
  // cannot be resolved either.
  if (!paths) return std::move(paths).take_failure();
  auto codex_home = resolve_codex_home();
  if (!codex_home) return std::move(codex_home).take_failure();
  return load_codex_account_status(*codex_home, paths->stateDir);
}

}  // namespace helmwise
