#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/strict_json.h"
#include "contracts/redaction.h"
#include "os/result.h"

namespace helmwise {

// Who is logged in to Codex, as the page shows it. Every key is written, an
// absent value as null.
struct CodexAccountProfile {
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> planType;
  std::optional<std::string> accountId;
  std::optional<std::string> tokenExpiresAt;

  bool operator==(const CodexAccountProfile&) const = default;
};

json::Value to_json_value(const CodexAccountProfile& profile);

// The profile's texts (email, name, plan) through `mask_outside_text`. The
// account id and the expiry stay as they are: the page shows the account
// id, and as a held value it would mask itself.
void mask_profile_texts(CodexAccountProfile& profile);

// The authentication data under the id token's namespaced claim.
struct IdTokenAuthClaims {
  std::optional<std::string> chatgpt_account_id;
  std::optional<std::string> chatgpt_plan_type;

  bool operator==(const IdTokenAuthClaims&) const = default;
};

// The claims of the id token that Helmwise uses; the others are skipped.
struct IdTokenClaims {
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::int64_t> exp;
  std::optional<IdTokenAuthClaims> auth;

  bool operator==(const IdTokenClaims&) const = default;
};

// A ChatGPT login held in memory. The tokens stay here and in auth.json:
// nothing that answers the page, logs or stores carries them.
struct CodexAuthState {
  std::string access_token;  // trimmed, never empty
  std::optional<std::string> id_token;
  std::optional<std::string> auth_mode;
  std::optional<std::string> last_refresh;
  std::optional<std::string> account_id;
  std::optional<std::string> refresh_token;  // trimmed; none when blank
  CodexAccountProfile profile;
};

// Holds the login's tokens and its account id (sent as a header) so that a
// service that echoes them has them masked.
void hold_login_secrets(HeldSecrets& held, const CodexAuthState& login);

// Not logged in, logged in with an API key, or with a ChatGPT account.
struct CodexAuthOutcome {
  struct NotLoggedIn {};
  struct ApiKey {
    std::optional<std::string> auth_mode;
  };
  struct ChatGpt {
    CodexAuthState state;
  };
  std::variant<NotLoggedIn, ApiKey, ChatGpt> login;
};

// Reads Codex's login file (<codex home>/auth.json) afresh and classifies
// it. Fails with a Chinese text for a file that is there but cannot be used;
// a missing file (or a link to nothing) is no failure but "not logged in".
Result<CodexAuthOutcome> read_codex_auth(const std::filesystem::path& auth_path);

// The login file, with every link resolved, must lie inside the folder it is
// named in. Also checked before the file is written back.
Status check_auth_path_inside_home(const std::filesystem::path& auth_path);

// The payload of the id token (its second piece, base64url without padding,
// strictly). The signature and the expiry are not checked here.
Result<IdTokenClaims> decode_id_token_claims(std::string_view id_token);

// Largest login file that is parsed.
inline constexpr std::uint64_t kCodexAuthFileCap = 65536;

}  // namespace helmwise
