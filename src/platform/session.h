#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/strict_json.h"
#include "os/result.h"
#include "platform_token/platform_api.h"

namespace helmwise {

// The user's platform profile as Helmwise keeps and shows it.
struct PlatformProfileV1 {
  std::string id;
  std::string email;
  std::string name;
  std::string plan;
  std::optional<std::string> planExpiresAt;
  std::string referralCode;

  bool operator==(const PlatformProfileV1&) const = default;
};

// The profile as the platform sends it.
struct PlatformProfileWire {
  std::string id;
  std::string email;
  std::string name;
  std::string plan;
  std::optional<std::string> plan_expires_at;
  std::string referral_code;

  bool operator==(const PlatformProfileWire&) const = default;
};

// Field for field, nothing trimmed.
PlatformProfileV1 to_profile_v1(PlatformProfileWire wire);

// Strict decoders: unknown keys ignored; a repeated key, a wrong type (null
// only allowed for the expiry) or a missing id or email fails.
Result<PlatformProfileWire> decode_platform_profile_wire(const json::Value& value);
Result<PlatformProfileV1> decode_platform_profile_v1(const json::Value& value);

// All six keys in order, the absent expiry as null.
json::Value to_json_value(const PlatformProfileV1& profile);

// The login kept in platform-session.json: the token exactly as the
// platform issued it, and the profile it last returned.
struct PlatformSession {
  std::string token;
  PlatformProfileV1 profile;

  bool operator==(const PlatformSession&) const = default;
};

// The session file and the writers of it share one process-wide lock, and
// every delete (logout, an expired session) starts a new generation. A
// writer takes the generation before it starts its work (before it loads the
// session or sends its request) and passes it to save_platform_session, so
// that a write that was under way when the user logged out never brings the
// session back.
std::uint64_t platform_session_generation();

// Replaces platform-session.json in the state folder. Fails with a text,
// and leaves the file as it was, also when a delete came after `generation`
// was taken.
Status save_platform_session(const std::filesystem::path& state_dir, const PlatformSession& session,
                             std::uint64_t generation);

// The stored session, or nothing for a missing, damaged, foreign or blank
// one. Never changes the file and reports nothing.
std::optional<PlatformSession> load_platform_session(const std::filesystem::path& state_dir);

// Removes platform-session.json (a failed removal is ignored) and voids
// every generation taken before.
void delete_platform_session(const std::filesystem::path& state_dir);

// The stored session for an operation that acts for the logged-in user, or
// the request failure that asks the user to log in.
PlatformResult<PlatformSession> require_platform_session(const std::filesystem::path& state_dir);

}  // namespace helmwise
