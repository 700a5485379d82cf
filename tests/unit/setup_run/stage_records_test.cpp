/*
 * Opens stage records and moves them between statuses, checking the results field by field. One
 * test looks at a freshly opened record and at a rollback record made by the second opener. The
 * other walks the full square of statuses and asks the predicate and both move functions about the
 * same pair, so the three cannot drift apart. The starting record of each pair gets its status
 * assigned directly, which makes a pair testable even where its start is hard to reach by legal
 * moves.
 */
#include "setup_run/stage_records.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace helmwise {
namespace {

using S = StageStatus;

constexpr S kAll[] = {S::Waiting, S::Running, S::Complete, S::Skipped, S::Failed, S::Restored};
// Indexed by the integer value of the status, so the names must stand in the enumerators' order.
// Their spelling matters too, because the refusal text is compared whole.
constexpr const char* kName[] = {"Waiting", "Running", "Complete", "Skipped", "Failed", "Restored"};

StageEvent record_in(S status) {
  StageEvent e = begin_stage("op-1", SetupStageId::ValidateRouter, "读取可用模型",
                             "正在读取可用模型", 3, 6, true, json::Value::object());
  e.status = status;
  return e;
}

TEST(StageRecords, OpeningARecordStartsItRunning) {
  json::Value details = {{"a", 1}};
  const StageEvent opened = begin_stage("op-1", SetupStageId::Preflight, "检查本机环境",
                                        "正在检查本机环境", 1, 6, true, details);
  EXPECT_EQ(opened.schemaVersion, 1);
  EXPECT_EQ(opened.operationId, "op-1");
  EXPECT_EQ(opened.stage, SetupStageId::Preflight);
  EXPECT_EQ(opened.label, "检查本机环境");
  EXPECT_EQ(opened.status, S::Running);
  EXPECT_EQ(opened.message, "正在检查本机环境");
  EXPECT_EQ(opened.current, 1u);
  EXPECT_EQ(opened.total, 6u);
  EXPECT_TRUE(opened.cancellable);
  EXPECT_FALSE(opened.recoverable);
  EXPECT_EQ(opened.details, details);

  const StageEvent rollback =
      new_stage_record("op-1", SetupStageId::Rollback, "自动恢复设置", "正在恢复写入前的设置", 6, 6,
                       false, json::Value::object());
  // Whole-record equality ties the two openers together: a field set differently by either one
  // fails here.
  StageEvent expected = begin_stage("op-1", SetupStageId::Rollback, "自动恢复设置",
                                    "正在恢复写入前的设置", 6, 6, false, json::Value::object());
  EXPECT_EQ(rollback, expected);
}

TEST(StageRecords, EveryMoveIsAdmittedOrRefusedByTheRule) {
  // Complete, Skipped and Restored have no entry as a start, so they can only stay where they are;
  // Failed has one way out, to Restored.
  const std::set<std::pair<S, S>> admitted = {
      {S::Waiting, S::Running},  {S::Waiting, S::Skipped}, {S::Waiting, S::Failed},
      {S::Running, S::Complete}, {S::Running, S::Skipped}, {S::Running, S::Failed},
      {S::Running, S::Restored}, {S::Failed, S::Restored},
  };
  for (S from : kAll) {
    for (S to : kAll) {
      // Staying in place counts as allowed. Of the 36 pairs that gives 6 + 8 = 14 admitted and 22
      // refused.
      const bool allowed = from == to || admitted.count({from, to}) > 0;
      const std::string move =
          std::string(kName[static_cast<int>(from)]) + " -> " + kName[static_cast<int>(to)];
      SCOPED_TRACE(move);
      EXPECT_EQ(stage_transition_allowed(from, to), allowed);

      const StageEvent old = record_in(from);
      const json::Value details = {{"protocol", "sse"}};
      auto moved = transition_stage(old, to, "新消息", false, true, details);
      auto finished = finish_rollback_stage(old, to, "新消息", false, true, details);
      // A refused move holds an error and no record, so the loop goes on before anything is
      // dereferenced. Complete to Running, for example, must read "illegal workflow transition:
      // Complete -> Running".
      if (!allowed) {
        EXPECT_EQ(moved.ok() ? "<ok>" : moved.error(), "illegal workflow transition: " + move);
        EXPECT_EQ(finished.ok() ? "<ok>" : finished.error(),
                  "illegal workflow transition: " + move);
        continue;
      }
      ASSERT_TRUE(moved.ok()) << moved.error();
      // Starting from a copy of the old record also proves that the id, stage, label and counters
      // survive the move. Both flags are passed as the opposite of what the old record holds, so a
      // flag left unchanged shows up.
      StageEvent expected = old;
      expected.status = to;
      expected.message = "新消息";
      expected.cancellable = false;
      expected.recoverable = true;
      expected.details = details;
      EXPECT_EQ(*moved, expected);
      ASSERT_TRUE(finished.ok());
      EXPECT_EQ(*finished, expected);
    }
  }
}

}  // namespace
}  // namespace helmwise
