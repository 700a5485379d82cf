#include "platform/plans.h"

#include <utility>

#include "common/app_paths.h"
#include "common/record_fields.h"
#include "contracts/redaction.h"
#include "platform/wire_reader.h"
#include "platform_token/platform_api.h"

namespace helmwise {
namespace {

std::optional<PlatformPlanV1> decode_plan(const json::Value& value) {
  WireReader in(value);
  PlatformPlanV1 out;
  in.required_text("id", out.id);
  in.text("name", out.name);
  in.text("description", out.description);
  in.i64("dailyQuota", out.dailyQuota, "daily_quota");
  in.i64("dailyTokens", out.dailyTokens, "daily_tokens");
  in.i64("monthlyCredits", out.monthlyCredits, "monthly_credits");
  return in.finish(std::move(out));
}

std::optional<std::vector<PlatformPlanV1>> decode_plans(const json::Value& reply) {
  if (!reply.is_object() || !reply.contains("plans")) return std::nullopt;
  WireReader in(reply);
  std::vector<PlatformPlanV1> plans;
  in.list("plans", plans, decode_plan);
  return in.finish(std::move(plans));
}

std::optional<PlatformUpgradeResult> decode_upgrade(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto user = reply.find("user");
  if (user == reply.end()) return std::nullopt;
  auto profile = decode_platform_profile_wire(*user);
  if (!profile) return std::nullopt;
  WireReader in(reply);
  PlatformUpgradeResult out;
  out.profile = to_profile_v1(std::move(*profile));
  in.i64("balance", out.balance);
  in.i64("charged", out.charged);
  return in.finish(std::move(out));
}

}  // namespace

namespace {
constexpr auto kPlatformPlanV1Fields =
    json::record("PlatformPlanV1", json::field("id", &PlatformPlanV1::id),
                 json::field("name", &PlatformPlanV1::name),
                 json::field("description", &PlatformPlanV1::description),
                 json::field("dailyQuota", &PlatformPlanV1::dailyQuota),
                 json::field("dailyTokens", &PlatformPlanV1::dailyTokens),
                 json::field("monthlyCredits", &PlatformPlanV1::monthlyCredits));
}  // namespace

json::Value to_json_value(const PlatformPlanV1& plan) {
  return json::write(plan, kPlatformPlanV1Fields);
}

json::Value to_json_value(const std::vector<PlatformPlanV1>& plans) {
  json::Value list = json::Value::array();
  for (const PlatformPlanV1& plan : plans) list.push_back(to_json_value(plan));
  return list;
}

namespace {
constexpr auto kPlatformUpgradeResultFields =
    json::record("PlatformUpgradeResult", json::field("profile", &PlatformUpgradeResult::profile),
                 json::field("balance", &PlatformUpgradeResult::balance),
                 json::field("charged", &PlatformUpgradeResult::charged));
}  // namespace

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
  held.hold(session->token);
  PlatformCall call;
  call.method = "POST";
  call.path = "/api/v1/plans/upgrade";
  call.body = nlohmann::json{{"plan", plan}};
  call.session_token = session->token;
  auto reply = send_platform_request(call);
  if (!reply) return failure(mask_outside_text(reply.error().message));
  auto result = decode_upgrade(*reply);
  if (!result) return failure(std::string(kPlatformInvalidJson));

  // The upgrade has happened; a profile that cannot be stored is fetched
  // again with the next status.
  (void)save_platform_session(state_dir, PlatformSession{session->token, result->profile},
                              generation);
  return std::move(*result);
}

Result<PlatformUpgradeResult> platform_upgrade_plan_task(const std::string& plan) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  return upgrade_platform_plan(paths->stateDir, plan);
}

}  // namespace helmwise
