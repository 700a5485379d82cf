/*
 * Turns the stored session and the platform's replies into one account status. Login and
 * registration check the form, post the credentials, save the session they get and then read the
 * status through the same path as a plain status query. The generation number ties this together:
 * it is taken before the slow work and handed to the save, which a logout in between makes fail.
 * Secrets are held while error texts that might quote them are masked. The task functions at the
 * end add only the lookup of the state folder.
 */
#include "platform/account.h"

#include <utility>

#include "common/app_paths.h"
#include "common/http.h"
#include "common/record_fields.h"
#include "common/utf8.h"
#include "contracts/redaction.h"
#include "platform/failure_texts.h"
#include "platform_token/platform_api.h"

namespace helmwise {
namespace {

constexpr const char* kLoginPath = "/api/v1/users/login";
constexpr const char* kRegisterPath = "/api/v1/users/register";
constexpr const char* kProfilePath = "/api/v1/users/me";

// The base for each status here: `loggedIn` stays false and the optional parts stay empty. Loading
// the account starts from it too and fills in what it learns.
PlatformAccountStatus logged_out(std::string_view message) {
  PlatformAccountStatus status;
  status.apiBase = resolve_platform_api_base();
  status.gatewayBase = resolve_platform_gateway_base();
  status.message = std::string(message);
  return status;
}

// The live profile, or why it could not be had (401 flagged).
PlatformResult<PlatformProfileV1> fetch_live_profile(const std::string& api_base,
                                                     const std::string& token) {
  PlatformCall call;
  call.path = kProfilePath;
  call.session_token = token;
  call.api_base = api_base;
  auto reply = send_platform_request(call);
  if (!reply) return std::move(reply).error();
  auto wire = decode_platform_profile_wire(*reply);
  // A reply that cannot be decoded is not marked as unauthorized, so the caller falls back to the
  // stored profile and keeps the session file.
  if (!wire) return PlatformRequestError{std::string(kPlatformInvalidJson), false};
  return to_profile_v1(std::move(*wire));
}

// The token sits one level down: {"user": {...}, "token": {"token": "abc"}} gives "abc". A missing
// or wrongly typed part yields nullopt; an empty token string still passes here and is turned down
// in post_platform_auth.
std::optional<PlatformSession> decode_auth_response(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto user = reply.find("user");
  auto token = reply.find("token");
  if (user == reply.end() || token == reply.end() || !token->is_object()) return std::nullopt;
  auto text = token->find("token");
  if (text == token->end() || !text->is_string()) return std::nullopt;
  auto profile = decode_platform_profile_wire(*user);
  if (!profile) return std::nullopt;
  return PlatformSession{text->get<std::string>(), to_profile_v1(std::move(*profile))};
}

// Stores the session a login or registration obtained and answers the
// status read with it. `generation` was taken before the request went out,
// so a logout meanwhile wins.
Result<PlatformAccountStatus> store_and_report(const std::filesystem::path& state_dir,
                                               std::string_view path, const nlohmann::json& body,
                                               std::uint64_t generation) {
  auto session = post_platform_auth(resolve_platform_api_base(), path, body);
  if (!session) return std::move(session).take_failure();
  // The new token is held before the save, as the save's error text is masked just below.
  HeldSecrets held;
  held.hold(session->token);
  if (Status saved = save_platform_session(state_dir, *session, generation); !saved) {
    return failure(mask_outside_text(saved.error()));
  }
  // Reads the session back from disk and asks the platform for the profile again. So a login that
  // was saved can still answer with the cached, expired or logged-out status, if the platform or a
  // logout steps in between.
  return load_platform_account_status(state_dir);
}

}  // namespace

namespace {
// The strings are the keys in the written JSON, which the views read; changing one changes the
// output even when the struct stays the same.
constexpr auto kPlatformAccountStatusFields = json::record(
    "PlatformAccountStatus", json::field("schemaVersion", &PlatformAccountStatus::schemaVersion),
    json::field("loggedIn", &PlatformAccountStatus::loggedIn),
    json::field("apiBase", &PlatformAccountStatus::apiBase),
    json::field("gatewayBase", &PlatformAccountStatus::gatewayBase),
    json::field("profile", &PlatformAccountStatus::profile),
    json::field("referrals", &PlatformAccountStatus::referrals),
    json::field("usage", &PlatformAccountStatus::usage),
    json::field("token", &PlatformAccountStatus::token),
    json::field("message", &PlatformAccountStatus::message));
}  // namespace

json::Value to_json_value(const PlatformAccountStatus& status) {
  return json::write(status, kPlatformAccountStatusFields);
}

PlatformAccountStatus load_platform_account_status(const std::filesystem::path& state_dir) {
  PlatformAccountStatus status = logged_out(kPlatformNotLoggedIn);
  // Taken before the session is read: a rewrite that a logout overtook is
  // dropped.
  const std::uint64_t generation = platform_session_generation();
  std::optional<PlatformSession> session = load_platform_session(state_dir);
  if (!session) return status;

  // The platform's error texts may echo the token.
  HeldSecrets held;
  held.hold(session->token);
  auto live = fetch_live_profile(status.apiBase, session->token);
  if (!live) {
    const PlatformRequestError& error = live.error();
    // Only this flag deletes the session. With other failures, such as an outage, the file stays
    // and the stored profile is shown, so the user need not log in again.
    if (error.unauthorized) {
      delete_platform_session(state_dir);
      status.message = std::string(kPlatformSessionExpired);
      return status;
    }
    status.loggedIn = true;
    status.profile = std::move(session->profile);
    status.token = std::move(session->token);
    status.message = "平台服务暂时不可达，展示本地缓存（" + mask_outside_text(error.message) + "）";
    return status;
  }

  // These two are extras: when either comes back empty, the status still counts as live. Both need
  // the token, so they run before it is moved into the status.
  status.referrals = fetch_platform_referrals(status.apiBase, session->token);
  status.usage = fetch_platform_usage(status.apiBase, session->token);
  // The profile is compared first, so an unchanged one causes no write. Token and profile are
  // copied into the saved session, because the status still takes both below.
  if (*live != session->profile) {
    // A failed save leaves the old profile on disk; the answer is still live.
    (void)save_platform_session(state_dir, PlatformSession{session->token, *live}, generation);
  }
  status.loggedIn = true;
  status.profile = std::move(*live);
  status.token = std::move(session->token);
  status.message = std::string(kPlatformLoggedIn);
  return status;
}

// The error message is passed on as it came; login and registration mask it while they hold the
// password. A token is checked for being blank first and for fitting a header second, so each case
// gets its own text.
Result<PlatformSession> post_platform_auth(std::string_view api_base, std::string_view path,
                                           const nlohmann::json& body) {
  PlatformCall call;
  call.method = "POST";
  call.path = std::string(path);
  call.body = body;
  call.body_is_secret = true;
  call.api_base = std::string(api_base);
  auto reply = send_platform_request(call);
  if (!reply) return failure(std::move(reply).error().message);
  auto session = decode_auth_response(*reply);
  if (!session) return failure(std::string(kPlatformInvalidJson));
  // Trimming serves this test only. The token is kept exactly as received, surrounding spaces
  // included, and must then pass the header check in that form.
  if (trim_unicode(session->token).empty()) return failure(kPlatformNoToken);
  if (!fits_in_header(session->token)) return failure(kPlatformTokenUnusable);
  return std::move(*session);
}

Result<PlatformAccountStatus> login_platform_account(const std::filesystem::path& state_dir,
                                                     const PlatformLoginRequest& request) {
  const std::uint64_t generation = platform_session_generation();
  // A view into `request.email`, not a copy, so `request` must stay unchanged while it is used.
  // The body gets its own string.
  const std::string_view email = trim_unicode(request.email);
  // The password is taken as typed: spaces count.
  if (email.empty() || request.password.empty()) return failure(kLoginFieldsMissing);

  // Held until the function returns, so the masking of the failure text below covers the password.
  // The token has its own holder in store_and_report, which is gone by then.
  HeldSecrets held;
  held.hold(request.password);
  nlohmann::json body = {{"email", std::string(email)}, {"password", request.password}};
  auto status = store_and_report(state_dir, kLoginPath, body, generation);
  if (!status) return failure(mask_outside_text(status.error()));
  return status;
}

// Email and name are trimmed before the test, so fields of blanks count as missing. The password
// is not: seven letters and a trailing space make 8 and pass.
Result<PlatformAccountStatus> register_platform_account(const std::filesystem::path& state_dir,
                                                        const PlatformRegisterRequest& request) {
  const std::uint64_t generation = platform_session_generation();
  const std::string_view email = trim_unicode(request.email);
  const std::string_view name = trim_unicode(request.name);
  // Length in UTF-8 bytes, untrimmed.
  if (email.empty() || name.empty() || request.password.size() < 8) {
    return failure(kRegisterFieldsInvalid);
  }

  HeldSecrets held;
  held.hold(request.password);
  nlohmann::json body = {
      {"email", std::string(email)}, {"name", std::string(name)}, {"password", request.password}};
  if (request.referralCode) {
    // A blank code leaves the key out of the body altogether: "  " sends no referral_code, while "
    // AB1 " sends "AB1".
    if (std::string_view code = trim_unicode(*request.referralCode); !code.empty()) {
      body["referral_code"] = std::string(code);
    }
  }
  auto status = store_and_report(state_dir, kRegisterPath, body, generation);
  if (!status) return failure(mask_outside_text(status.error()));
  return status;
}

// The status is built without reading the session again or sending a request, so the answer does
// not wait on the network.
PlatformAccountStatus logout_platform_account(const std::filesystem::path& state_dir) {
  delete_platform_session(state_dir);
  return logged_out(kPlatformLoggedOut);
}

// A failure here can only come from finding the state folder. Platform trouble arrives as a
// successful result whose `message` explains it.
Result<PlatformAccountStatus> platform_account_status_task() {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  return load_platform_account_status(paths->stateDir);
}

// The folder is resolved before the form is checked, so a folder failure is reported even when
// fields are missing.
Result<PlatformAccountStatus> platform_login_task(const PlatformLoginRequest& request) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  return login_platform_account(paths->stateDir, request);
}

Result<PlatformAccountStatus> platform_register_task(const PlatformRegisterRequest& request) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  return register_platform_account(paths->stateDir, request);
}

// The plain status turns into a successful Result on return; as with the status query, only the
// folder lookup can fail.
Result<PlatformAccountStatus> platform_logout_task() {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  return logout_platform_account(paths->stateDir);
}

}  // namespace helmwise
