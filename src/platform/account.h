#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "contracts/requests.h"
#include "os/result.h"
#include "platform/session.h"
#include "platform/usage.h"

namespace helmwise {

inline constexpr std::string_view kPlatformNotLoggedIn = "未登录Helmwise账号";
inline constexpr std::string_view kPlatformLoggedIn = "已登录Helmwise账号";
inline constexpr std::string_view kPlatformSessionExpired = "平台会话已过期，请重新登录";
inline constexpr std::string_view kPlatformLoggedOut = "已退出Helmwise账号";

// What the platform, invitation and sidebar views show of the account.
// Absent values are written as null; all nine keys always.
struct PlatformAccountStatus {
  std::uint8_t schemaVersion = 1;
  bool loggedIn = false;
  std::string apiBase;
  std::string gatewayBase;
  std::optional<PlatformProfileV1> profile;
  std::optional<PlatformReferralsV1> referrals;
  std::optional<PlatformUsageV1> usage;
  std::optional<std::string> token;  // the gateway key, exactly as stored
  std::string message;

  bool operator==(const PlatformAccountStatus&) const = default;
};

json::Value to_json_value(const PlatformAccountStatus& status);

// The account as the stored session and the platform see it now: no
// session; live (profile from /users/me, referrals and usage when they could
// be had); expired (the platform answered 401 on /users/me, and the session
// file is gone); or cached (the platform could not give the profile, the
// stored one stands in). The session file is rewritten only when the live
// profile differs from the stored one. Never fails.
PlatformAccountStatus load_platform_account_status(const std::filesystem::path& state_dir);

// The session a login or registration reply carries, or the failure text.
// `body` holds the credentials.
Result<PlatformSession> post_platform_auth(std::string_view api_base, std::string_view path,
                                           const nlohmann::json& body);

// Log in or register, store the new session and answer the fresh status. A
// failure of any step leaves the session file as it was, so a user who
// mistypes a second login keeps the first one.
Result<PlatformAccountStatus> login_platform_account(const std::filesystem::path& state_dir,
                                                     const PlatformLoginRequest& request);
Result<PlatformAccountStatus> register_platform_account(const std::filesystem::path& state_dir,
                                                        const PlatformRegisterRequest& request);

// Forgets the session on this machine (the platform is not told) and
// answers the logged-out status. Never fails.
PlatformAccountStatus logout_platform_account(const std::filesystem::path& state_dir);

// The commands' blocking bodies: the state folder first, then the operation.
Result<PlatformAccountStatus> platform_account_status_task();
Result<PlatformAccountStatus> platform_login_task(const PlatformLoginRequest& request);
Result<PlatformAccountStatus> platform_register_task(const PlatformRegisterRequest& request);
Result<PlatformAccountStatus> platform_logout_task();

}  // namespace helmwise
