/*
 * Asks a harness process for a repair plan and then for repair runs that must be refused, checking
 * the stage, code and text of each answer. One harness serves the whole test while the stored
 * appearance state changes on disk between calls, which changes the refusal it gives.
 */
#include <string>

#include <gtest/gtest.h>

#include "appearance/appearance_state.h"
#include "common/app_paths.h"
#include "common/strict_json.h"
#include "contracts/classify.h"
#include "contracts/results.h"
#include "support/harness_process.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
using json::Value;

// The repair rows as the page reaches them: through the harness's command
// table, with a trusted Codex and nothing configured yet.
class RepairCommands : public ::testing::Test {
 protected:
  RepairCommands() : standins_(home_) {
    auto evidence = test::trusted_evidence(test::make_codex_executable(home_.root()));
    standins_.set_scenario({{"powershell.exe", {{"evidence", test::evidence_response(evidence)}}}});
  }

  Value call(test::HarnessProcess& h, int id, const std::string& cmd, const Value& args) {
    h.send(id, cmd, args);
    return h.wait_for(test::HarnessProcess::answer_to(id));
  }

  // Must stay declared before standins_, whose constructor takes it.
  test::TempHome home_;
  test::Standins standins_;
};

TEST_F(RepairCommands, PlanAnswersTheRecordAndRunRefusesUnderItsStage) {
  test::HarnessProcess h(HELMWISE_HARNESS);
  Value plan = call(h, 1, "get_repair_plan", {{"request", {{"errorCode", " ROUTER_TIMEOUT "}}}});
  ASSERT_TRUE(plan["ok"].get<bool>()) << to_compact_json(plan);
  EXPECT_EQ(to_compact_json(plan["value"]),
            R"({"schemaVersion":1,"state":"manual_required","title":"需要人工确认",)"
            R"("detail":"当前问题暂无安全的自动修复动作，请导出诊断包，或返回设置页处理。",)"
            R"("errorCode":"ROUTER_TIMEOUT","action":null})");

  // A stored theme makes the appearance repair the one on offer.
  auto paths = resolve_app_paths();
  ASSERT_TRUE(paths.ok()) << paths.error();
  appearance::AppearanceState look = appearance::default_appearance_state();
  look.selectedTheme = "focus";

  // Both cases ask for the same action and differ only in the stored theme. With none stored no
  // repair is available; with "focus" stored a repair is on offer, but not the requested one, so
  // the request counts as stale.
  struct Case {
    bool themed;
    const char* action;
    const char* code;
    const char* detail;
  } cases[] = {
      {false, "revalidate_router", "REPAIR_NOT_AVAILABLE", kRepairNotAvailableText},
      {true, "revalidate_router", "REPAIR_PLAN_STALE", kRepairPlanStaleText},
  };
  int id = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The saved theme outlasts its iteration, so the unthemed case has to come first.
    if (c.themed) {
      ASSERT_TRUE(appearance::save_appearance_state(paths->stateDir, look).ok());
    }
    Value run =
        call(h, id++, "run_repair",
             {{"request", {{"actionId", c.action}, {"errorCode", "APPEARANCE_APPLY_FAILED"}}}});
    ASSERT_FALSE(run["ok"].get<bool>()) << to_compact_json(run);
    EXPECT_EQ(run["error"]["stage"], "repair_execute");
    EXPECT_EQ(run["error"]["code"], c.code);
    EXPECT_EQ(run["error"]["technical"]["detail"], c.detail);
  }
  h.finish();
  // The refused run left the stored theme alone.
  auto stored = appearance::read_appearance_state(paths->stateDir);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->selectedTheme, "focus");
}

}  // namespace
}  // namespace helmwise
