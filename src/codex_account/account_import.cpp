/*
 * Imports the Codex login found on disk into a local account snapshot. import_codex_login reads
 * auth.json, refreshes the access token when it is about to expire or the service refuses it,
 * fetches the usage, saves a masked snapshot and answers with the status loaded afterwards. Login
 * and refresh failures end the import before a snapshot is saved, whereas a usage request that
 * fails for other reasons only leaves the usage out. The date helpers turn the token's expiry text
 * into Unix seconds for the refresh decision.
 */
#include "codex_account/account_import.h"

#include <chrono>
#include <variant>

#include "codex_account/token_refresh.h"
#include "common/app_paths.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;

// Checks the length before reading, so callers may pass positions beyond the end. On false, `out`
// may be untouched or hold part of a number and must not be used.
bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 belongs to year 1969:
  // era 4, year of era 369, day of year 306, day of era 135080, and 4 * 146097 + 135080 - 719468
  // gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view t) {
  int year, month, day, hour, minute, second;
  // The shortest accepted form has 20 characters, as in "2024-01-01T00:00:00Z". The size test must
  // stay ahead of the direct t[...] reads, which rely on it.
  if (!read_digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !read_digits(t, 5, 2, month) ||
      t[7] != '-' || !read_digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      !read_digits(t, 11, 2, hour) || t[13] != ':' || !read_digits(t, 14, 2, minute) ||
      t[16] != ':' || !read_digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  // A fraction needs at least one digit and is then dropped, so 59.9 counts as 59.
  if (t[at] == '.') {
    const std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  int offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh, om;
    if (!read_digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !read_digits(t, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is later subtracted to reach UTC: "+08:00" gives 28800, so 08:00:00 there is
    // midnight UTC.
    offset = (t[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second - offset;
}

// Copies the texts as they are; import_codex_login masks the result before saving it.
AccountSnapshotV1 build_account_snapshot(const CodexAccountProfile& profile,
                                         const std::optional<AccountUsageV1>& usage,
                                         std::string imported_at) {
  AccountSnapshotV1 snapshot;
  snapshot.importedAt = std::move(imported_at);
  snapshot.email = profile.email;
  snapshot.name = profile.name;
  snapshot.planType = profile.planType;
  snapshot.accountId = profile.accountId;
  snapshot.usage = usage;
  return snapshot;
}

Result<CodexAccountStatus> import_codex_login(const fs::path& codex_home, const fs::path& state_dir,
                                              std::string_view account_api_base,
                                              const os::Clock& clock) {
  const std::string refresh_url = resolve_refresh_token_url();
  const fs::path auth_path = codex_home / "auth.json";
  auto outcome = read_codex_auth(auth_path);
  if (!outcome) return std::move(outcome).take_failure();
  if (std::holds_alternative<CodexAuthOutcome::ApiKey>(outcome->login)) {
    return failure(kImportApiKeyLogin);
  }
  auto* chatgpt = std::get_if<CodexAuthOutcome::ChatGpt>(&outcome->login);
  if (!chatgpt) return failure(kImportNotLoggedIn);
  const CodexAuthState& login = chatgpt->state;
  // Every token this import sees, and the account id it sends, are masked in
  // what it answers and stores: an account service may echo them.
  HeldSecrets held;
  hold_login_secrets(held, login);

  CodexAccountProfile profile = login.profile;
  std::string access_token = login.access_token;
  bool refreshed = false;

  const std::int64_t now_seconds =
      std::chrono::floor<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  std::optional<std::int64_t> expires_at;
  if (profile.tokenExpiresAt) expires_at = parse_rfc3339_seconds(*profile.tokenExpiresAt);
  // Leaves a margin of a minute: at 1000, an expiry of 1060 refreshes and 1061 doesn't. A missing
  // or unreadable expiry skips this step, and an outdated token then shows up in the usage request
  // below.
  if (expires_at && *expires_at <= now_seconds + 60) {
    auto token = refresh_codex_tokens(auth_path, login.refresh_token, refresh_url, clock);
    if (!token) return std::move(token).take_failure();
    access_token = std::move(*token);
    refreshed = true;
    // Only the profile of the rewritten file is used; the token is the one
    // the refresh answered and the account id stays the first reading's.
    auto again = read_codex_auth(auth_path);
    if (!again) return std::move(again).take_failure();
    if (auto* fresh = std::get_if<CodexAuthOutcome::ChatGpt>(&again->login)) {
      // The rewritten file's tokens: the refreshed access token among them.
      hold_login_secrets(held, fresh->state);
      profile = fresh->state.profile;
    }
  }

  std::optional<AccountUsageV1> usage;
  std::string usage_failure;
  auto fetched = fetch_codex_usage(account_api_base, access_token, login.account_id, clock);
  if (!fetched && fetched.error().kind == UsageFetchError::Kind::AuthExpired) {
    // An import refreshes at most once. login.refresh_token is still the one from the first
    // reading and has already been used, so a refusal after a refresh is final.
    if (refreshed) return failure(fetched.error().message);
    auto token = refresh_codex_tokens(auth_path, login.refresh_token, refresh_url, clock);
    if (!token) return std::move(token).take_failure();
    held.hold(*token);
    fetched = fetch_codex_usage(account_api_base, *token, login.account_id, clock);
    // Only a second refusal ends the import; other errors are reported as missing usage.
    if (!fetched && fetched.error().kind == UsageFetchError::Kind::AuthExpired) {
      return failure(fetched.error().message);
    }
  }
  if (fetched) {
    usage = std::move(*fetched);
  } else {
    usage_failure = fetched.error().message;
  }

  auto imported_at = current_time_text(clock);
  if (!imported_at) return std::move(imported_at).take_failure();
  AccountSnapshotV1 snapshot = build_account_snapshot(profile, usage, *imported_at);
  mask_snapshot_texts(snapshot);
  if (Status saved = save_account_snapshot(state_dir, snapshot); !saved) {
    return std::move(saved).take_failure();
  }
  // Must follow the save, so that the answer is loaded with the new snapshot in place; only the
  // message is set here.
  auto status = load_codex_account_status(codex_home, state_dir);
  if (!status) return std::move(status).take_failure();
  status->message =
      usage ? "已把当前账号信息导入到本地" : "账号信息已导入，但用量获取失败：" + usage_failure;
  return status;
}

Result<CodexAccountStatus> codex_account_import_task() {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  auto codex_home = resolve_codex_home();
  if (!codex_home) return std::move(codex_home).take_failure();
  return import_codex_login(*codex_home, paths->stateDir, resolve_account_api_base());
}

}  // namespace helmwise
