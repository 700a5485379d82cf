/*
 * Reads Codex's login file and decides whether it holds a ChatGPT login, an API key or no login.
 * The path is checked for existence, kind, size and location before its bytes are read; the text
 * then passes through UTF-8, JSON and field checks into plain structs. For a ChatGPT login the id
 * token's payload is decoded as well, and its claims are merged with the file's own values into
 * the profile. The first step that fails ends the reading with its text. The masking helpers work
 * on the resulting state and profile.
 */
#include "codex_account/codex_auth.h"

#include <algorithm>
#include <initializer_list>
#include <system_error>

#include "codex_account/failure_texts.h"
#include "codex_account/record_fields.h"
#include "common/record_fields.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "os/folder_listing.h"
#include "os/fs.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using namespace codex_account_detail;

// The key under which OpenAI's id tokens carry their authentication data.
constexpr std::string_view kAuthClaimKey = "https://api.openai.com/auth";

struct AuthTokens {
  std::optional<std::string> id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> account_id;
  std::optional<std::string> refresh_token;
};

struct AuthFile {
  std::optional<std::string> api_key;
  std::optional<std::string> auth_mode;
  std::optional<AuthTokens> tokens;
  std::optional<std::string> last_refresh;
};

Result<AuthTokens> decode_tokens(const json::Value& object) {
  AuthTokens t;
  // Slots and keys are paired by position, so both arrays must keep the same order, and the loop
  // bound must match their length.
  std::optional<std::string>* slots[] = {&t.id_token, &t.access_token, &t.account_id,
                                         &t.refresh_token};
  const char* keys[] = {"id_token", "access_token", "account_id", "refresh_token"};
  for (std::size_t k = 0; k < 4; ++k) {
    auto v = optional_string(object, keys[k]);
    if (!v) return std::move(v).take_failure();
    *slots[k] = std::move(*v);
  }
  return t;
}

Result<AuthFile> decode_auth_file(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::move(value).take_failure();
  if (!value->is_object()) {
    return failure("invalid type: " + json::describe_found(*value) +
                   ", expected struct CodexAuthFile");
  }
  AuthFile file;
  auto api_key = optional_string(*value, "OPENAI_API_KEY");
  if (!api_key) return std::move(api_key).take_failure();
  file.api_key = std::move(*api_key);
  auto mode = optional_string(*value, "auth_mode");
  if (!mode) return std::move(mode).take_failure();
  file.auth_mode = std::move(*mode);
  auto tokens = optional_object(*value, "tokens");
  if (!tokens) return std::move(tokens).take_failure();
  // A file without a tokens object is still valid; it may hold an API key alone.
  if (*tokens) {
    auto decoded = decode_tokens(**tokens);
    if (!decoded) return std::move(decoded).take_failure();
    file.tokens = std::move(*decoded);
  }
  auto refreshed = optional_string(*value, "last_refresh");
  if (!refreshed) return std::move(refreshed).take_failure();
  file.last_refresh = std::move(*refreshed);
  return file;
}

// Absent, empty and whitespace-only texts all count as blank.
bool is_blank(const std::optional<std::string>& text) {
  return !text || trim_unicode(*text).empty();
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// RFC 4648 section 5 without padding; the unused low bits of the last
// character must be zero, so each text has one decoding only.
std::optional<std::string> base64url_decode_strict(std::string_view text) {
  // Four characters carry three bytes. A remainder of one would leave a single character with 6
  // bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    // "TWE" gives 19, 22 and 4. After "W" there are 12 bits, so 77 ("M") is pushed and 4 bits
    // wait; after "E" there are 10, so 97 ("a") is pushed and 2 wait. Older bits may shift out at
    // the top, as they have already been pushed.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // Here 0, 2 or 4 bits are left over. "TWE" leaves 00 and passes; "TWF" would give the same two
  // bytes but leaves 01 and is refused.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

Result<IdTokenClaims> decode_claims_value(const json::Value& value) {
  if (!value.is_object()) {
    return failure("invalid type: " + json::describe_found(value) +
                   ", expected struct IdTokenClaims");
  }
  IdTokenClaims claims;
  auto email = optional_string(value, "email");
  if (!email) return std::move(email).take_failure();
  claims.email = std::move(*email);
  auto name = optional_string(value, "name");
  if (!name) return std::move(name).take_failure();
  claims.name = std::move(*name);
  auto exp = optional_i64(value, "exp");
  if (!exp) return std::move(exp).take_failure();
  claims.exp = *exp;
  auto auth = optional_object(value, kAuthClaimKey);
  if (!auth) return std::move(auth).take_failure();
  // Without the namespaced claim `auth` stays empty, and the plan and account id are then unknown
  // from the token.
  if (*auth) {
    IdTokenAuthClaims a;
    auto account = optional_string(**auth, "chatgpt_account_id");
    if (!account) return std::move(account).take_failure();
    a.chatgpt_account_id = std::move(*account);
    auto plan = optional_string(**auth, "chatgpt_plan_type");
    if (!plan) return std::move(plan).take_failure();
    a.chatgpt_plan_type = std::move(*plan);
    claims.auth = std::move(a);
  }
  return claims;
}

}  // namespace

namespace {
constexpr auto kCodexAccountProfileFields =
    json::record("CodexAccountProfile", json::field("email", &CodexAccountProfile::email),
                 json::field("name", &CodexAccountProfile::name),
                 json::field("planType", &CodexAccountProfile::planType),
                 json::field("accountId", &CodexAccountProfile::accountId),
                 json::field("tokenExpiresAt", &CodexAccountProfile::tokenExpiresAt));
}  // namespace

json::Value to_json_value(const CodexAccountProfile& profile) {
  return json::write(profile, kCodexAccountProfileFields);
}

// Must run before masking: mask_outside_text is given only the text, so the values to hide have to
// be held beforehand.
void hold_login_secrets(HeldSecrets& held, const CodexAuthState& login) {
  held.hold(login.access_token);
  held.hold(login.id_token);
  held.hold(login.refresh_token);
  held.hold(login.account_id);
}

void mask_profile_texts(CodexAccountProfile& profile) {
  // The loop goes over pointers, so the profile's own texts are changed in place; absent ones stay
  // absent.
  for (std::optional<std::string>* text : {&profile.email, &profile.name, &profile.planType}) {
    if (*text) **text = mask_outside_text(**text);
  }
}

Result<IdTokenClaims> decode_id_token_claims(std::string_view id_token) {
  const auto first = id_token.find('.');
  if (first == std::string_view::npos) return failure(kIdTokenNotJwt);
  const auto second = id_token.find('.', first + 1);
  if (second == std::string_view::npos) return failure(kIdTokenNotJwt);
  // For "aa.bbbb.cc" the dots are at 2 and 7, so this takes the 4 characters from 3, "bbbb". What
  // follows the second dot is not looked at.
  auto payload = base64url_decode_strict(id_token.substr(first + 1, second - first - 1));
  if (!payload) return failure(kIdTokenBadEncoding);
  auto value = json::parse(*payload);
  // Broken JSON and claims of the wrong type answer the same text; the parser's detail is not
  // passed on.
  if (!value) return failure(kIdTokenBadClaims);
  auto claims = decode_claims_value(*value);
  if (!claims) return failure(kIdTokenBadClaims);
  return claims;
}

Status check_auth_path_inside_home(const fs::path& auth_path) {
  std::error_code ec;
  // Resolving needs an existing file, so a path to nothing fails here instead of passing the
  // check.
  const fs::path file = fs::canonical(auth_path, ec);
  if (ec) return failure(kAuthPathUnresolved + ec.message());
  const fs::path parent = auth_path.parent_path();
  if (parent.empty()) return {};
  // The folder is resolved as well, so a Codex home that is itself a link still works: both sides
  // then start with the link's target. Only a file that leads out of that target is refused.
  const fs::path dir = fs::canonical(parent, ec);
  if (ec) return failure(kCodexDirUnresolved + ec.message());
  // Whole components: "/home/u/.codex-old/auth.json" is not inside "/home/u/.codex".
  auto [d, f] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
  // Reaching the end of `dir` means that all its components open the file's path, which is what
  // lying inside it means.
  if (d != dir.end()) return failure(kAuthOutsideCodexDir);
  return {};
}

Result<CodexAuthOutcome> read_codex_auth(const fs::path& auth_path) {
  auto info = os::entry_info(auth_path, /*follow_links=*/true);
  if (!info) return failure(kAuthReadFailed + info.error());
  // Links are followed, so a link whose target is gone counts as missing too and means no login.
  if (!*info) return CodexAuthOutcome{CodexAuthOutcome::NotLoggedIn{}};
  if ((*info)->kind == os::EntryKind::directory) return failure(kAuthNotAFile);
  // Refused on the size reported before reading, without reading a byte.
  if ((*info)->size > kCodexAuthFileCap) return failure(kAuthTooLarge);
  if (Status inside = check_auth_path_inside_home(auth_path); !inside) {
    return std::move(inside).take_failure();
  }

  // Bounded again: the file may grow between the size check and the read.
  auto bytes = os::read_regular_file(auth_path, kCodexAuthFileCap);
  if (!bytes) return failure(kAuthReadFailed + bytes.error().text);
  if (!is_valid_utf8(*bytes)) return failure(kAuthReadFailed + utf8_error(*bytes));

  auto file = decode_auth_file(*bytes);
  if (!file) return failure(kAuthCorrupt + file.error() + kAuthCorruptTail);

  // Tokens are looked at before the API key, so a file with both counts as a ChatGPT login. One
  // non-blank token of the two is enough to enter; if both are blank, the API key decides.
  if (file->tokens &&
      (!is_blank(file->tokens->id_token) || !is_blank(file->tokens->access_token))) {
    const AuthTokens& tokens = *file->tokens;
    std::optional<IdTokenClaims> claims;
    // The id token is optional: with an access token alone the login is still usable, just without
    // email, name, plan and expiry.
    if (tokens.id_token) {
      auto decoded = decode_id_token_claims(*tokens.id_token);
      if (!decoded) return std::move(decoded).take_failure();
      claims = std::move(*decoded);
    }
    // An id token alone cannot be used for requests, so this is a failure and does not fall back
    // to the API key.
    if (is_blank(tokens.access_token)) return failure(kNoAccessToken);

    CodexAuthState state;
    state.access_token = std::string(trim_unicode(*tokens.access_token));
    state.id_token = tokens.id_token;
    state.auth_mode = file->auth_mode;
    state.last_refresh = file->last_refresh;
    // A blank refresh token is left out, so whoever holds the state can take its presence to mean
    // there is text in it.
    if (!is_blank(tokens.refresh_token)) {
      state.refresh_token = std::string(trim_unicode(*tokens.refresh_token));
    }
    CodexAccountProfile& profile = state.profile;
    if (claims) {
      profile.email = claims->email;
      profile.name = claims->name;
      if (claims->auth) profile.planType = claims->auth->chatgpt_plan_type;
      // The expiry shown is that of the id token, whose claims are the only ones decoded here.
      if (claims->exp) profile.tokenExpiresAt = unix_seconds_to_rfc3339(*claims->exp);
    }
    // The file's own account id wins whenever it is there, even blank.
    if (tokens.account_id) {
      profile.accountId = tokens.account_id;
    } else if (claims && claims->auth) {
      profile.accountId = claims->auth->chatgpt_account_id;
    }
    // Taken from the merged profile, so the id that is held as a secret and the id the page shows
    // are the same value.
    state.account_id = profile.accountId;
    return CodexAuthOutcome{CodexAuthOutcome::ChatGpt{std::move(state)}};
  }

  // Only the mode is handed on; the key itself stays behind in the decoded file and does not reach
  // the caller.
  if (!is_blank(file->api_key)) return CodexAuthOutcome{CodexAuthOutcome::ApiKey{file->auth_mode}};
  return CodexAuthOutcome{CodexAuthOutcome::NotLoggedIn{}};
}

}  // namespace helmwise
