/*
 * Lists the platform's plans and switches the logged-in user to another one. Both operations fill
 * a PlatformCall, pass it to send_platform_request and decode the reply through the field tables
 * below, which also write the records back out as JSON. A reply that does not decode becomes the
 * fixed text kPlatformInvalidJson. An upgrade needs a stored session and a fixed order: take the
 * session generation, load the session, send, then save the returned profile under that
 * generation.
 */
#include "platform/plans.h"

#include <utility>

#include "common/app_paths.h"
#include "common/record_fields.h"
#include "contracts/redaction.h"
#include "platform_token/platform_api.h"

namespace helmwise {
namespace {

using json::field;
using json::Need;

// A counter may come under its camelCase or its snake_case name.
constexpr auto kPlatformPlanV1Fields = json::record(
    "PlatformPlanV1", field("id", &PlatformPlanV1::id, Need::Required),
    field("name", &PlatformPlanV1::name), field("description", &PlatformPlanV1::description),
    field("dailyQuota", &PlatformPlanV1::dailyQuota).alias("daily_quota"),
    field("dailyTokens", &PlatformPlanV1::dailyTokens).alias("daily_tokens"),
    field("monthlyCredits", &PlatformPlanV1::monthlyCredits).alias("monthly_credits"));

// Decodes the snake_case user first and then moves it into the form Helmwise keeps. The decoder's
// own error text is dropped here, since the hook can only answer with a value or nothing.
std::optional<PlatformProfileV1> read_upgraded_user(const json::Value& value) {
  auto profile = decode_platform_profile_wire(value);
  if (!profile) return std::nullopt;
  return to_profile_v1(std::move(*profile));
}

// The reply carries the profile as the platform's user.
constexpr auto kPlatformUpgradeResultFields =
    json::record("PlatformUpgradeResult",
                 field("profile", &PlatformUpgradeResult::profile, Need::Required)
                     .reply("user", read_upgraded_user),
                 field("balance", &PlatformUpgradeResult::balance),
                 field("charged", &PlatformUpgradeResult::charged));

std::optional<std::vector<PlatformPlanV1>> decode_plans(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto plans = reply.find("plans");
  if (plans == reply.end()) return std::nullopt;
  return json::read_reply_list(*plans, kPlatformPlanV1Fields);
}

}  // namespace

json::Value to_json_value(const PlatformPlanV1& plan) {
  return json::write(plan, kPlatformPlanV1Fields);
}

json::Value to_json_value(const std::vector<PlatformPlanV1>& plans) {
  // Starts as an explicit array, so an empty catalogue is written as [] and not as null.
  json::Value list = json::Value::array();
  for (const PlatformPlanV1& plan : plans) list.push_back(to_json_value(plan));
  return list;
}

json::Value to_json_value(const PlatformUpgradeResult& result) {
  return json::write(result, kPlatformUpgradeResultFields);
}

Result<std::vector<PlatformPlanV1>> list_platform_plans() {
  PlatformCall call;
  call.path = "/api/v1/plans";
  auto reply = send_platform_request(call);
  if (!reply) return failure(std::move(reply).error().message);
  auto plans = decode_plans(*reply);
  if (!plans) return failure(std::string(kPlatformInvalidJson));
  return std::move(*plans);
}

Result<PlatformUpgradeResult> upgrade_platform_plan(const std::filesystem::path& state_dir,
                                                    const std::string& plan) {
  // Taken before the session is read: a logout meanwhile is not undone.
  const std::uint64_t generation = platform_session_generation();
  auto session = require_platform_session(state_dir);
  if (!session) return failure(std::move(session).error().message);

  // The platform's error texts may echo the token.
  HeldSecrets held;
  // Held before the request goes out, and in scope until the function returns, so the token is
  // covered when the error text is masked below.
  held.hold(session->token);
  PlatformCall call;
  call.method = "POST";
  call.path = "/api/v1/plans/upgrade";
  // The nested braces build an object, not an array: for the plan "pro" the body is
  // {"plan":"pro"}.
  call.body = nlohmann::json{{"plan", plan}};
  call.session_token = session->token;
  auto reply = send_platform_request(call);
  if (!reply) return failure(mask_outside_text(reply.error().message));
  auto result = json::read_reply(*reply, kPlatformUpgradeResultFields);
  // Returns before the save, so after an unreadable reply the stored session keeps the profile it
  // had.
  if (!result) return failure(std::string(kPlatformInvalidJson));

  // The upgrade has happened; a profile that cannot be stored is fetched
  // again with the next status.
  (void)save_platform_session(state_dir, PlatformSession{session->token, result->profile},
                              generation);
  // The save above was given copies of the token and the profile, so the result is still whole and
  // can be moved out.
  return std::move(*result);
}

Result<PlatformUpgradeResult> platform_upgrade_plan_task(const std::string& plan) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  return upgrade_platform_plan(paths->stateDir, plan);
}

}  // namespace helmwise
