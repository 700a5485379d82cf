/*
 * Checks the records that describe a setup run: the words and labels of stages, the JSON of stage
 * events, and the result that finish_operation builds from a run id, the stages and an optional
 * error. The error decides success, code and summary, and the stages are carried along in the
 * order given. contract() supplies the errors, and the golden texts compare what to_json_value
 * writes for the whole record.
 */
#include "contracts/run_records.h"

#include <gtest/gtest.h>

#include "contracts/results.h"

namespace helmwise {
namespace {

// The golden texts below spell this id out again, so a change here has to be made there as well.
constexpr const char* kRunId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Only code, stage and title vary between callers. The other values are fixed because
// kContractJson repeats them literally.
ErrorContract contract(std::string code, std::string stage, std::string title) {
  ErrorContract c;
  c.code = std::move(code);
  c.stage = std::move(stage);
  c.title = std::move(title);
  c.message = "请检查后重试";
  c.recoverable = true;
  c.suggestedAction = "retry";
  c.supportId = "CA-1700000000-0F8FAD5B";
  c.technical.detail = "boom";
  return c;
}

// The text of contract("CONFIG_WRITE_FAILED", "configure_codex", "保存设置失败"). It is kept apart
// because the failed run contains it twice, in the details of the failed stage and as the error of
// the whole result.
constexpr const char* kContractJson =
    R"({"schemaVersion":1,"code":"CONFIG_WRITE_FAILED","stage":"configure_codex",)"
    R"("title":"保存设置失败","message":"请检查后重试","recoverable":true,)"
    R"("suggestedAction":"retry","supportId":"CA-1700000000-0F8FAD5B",)"
    R"("technical":{"detail":"boom"}})";

TEST(RunRecords, StageWordsAndLabelsFollowTheirIndex) {
  // The word is what the JSON carries as "stage" and the label is the text shown to the user. Each
  // pair is spelled out, so an enumerator moved without its names would show up as a neighbour's
  // word.
  const std::pair<SetupStageId, std::pair<const char*, const char*>> stages[] = {
      {SetupStageId::Preflight, {"preflight", "检查本机环境"}},
      {SetupStageId::InstallChatgpt, {"install_chatgpt", "准备 Codex"}},
      {SetupStageId::ValidateRouter, {"validate_router", "读取可用模型"}},
      {SetupStageId::ValidateRouterResponse, {"validate_router_response", "验证模型可用"}},
      {SetupStageId::ConfigureCodex, {"configure_codex", "保存 Codex 设置"}},
      {SetupStageId::Verify, {"verify", "最终检查"}},
      {SetupStageId::Rollback, {"rollback", "自动恢复设置"}},
  };
  for (const auto& [id, names] : stages) {
    EXPECT_EQ(stage_word(id), names.first);
    EXPECT_EQ(stage_label(id), names.second);
  }
  const std::pair<StageStatus, const char*> statuses[] = {
      {StageStatus::Waiting, "waiting"},   {StageStatus::Running, "running"},
      {StageStatus::Complete, "complete"}, {StageStatus::Skipped, "skipped"},
      {StageStatus::Failed, "failed"},     {StageStatus::Restored, "restored"},
  };
  for (const auto& [status, word] : statuses) EXPECT_EQ(status_word(status), word);
}

TEST(RunRecords, StageEventWithoutFactsWritesAnEmptyDetailsObject) {
  // details is never touched here and must still be written as {}, not null.
  StageEvent e;
  e.operationId = kRunId;
  e.stage = SetupStageId::ValidateRouter;
  e.label = std::string(stage_label(e.stage));
  e.status = StageStatus::Running;
  e.message = "正在读取模型列表";
  e.current = 3;
  e.total = 6;
  EXPECT_EQ(to_compact_json(to_json_value(e)),
            R"({"schemaVersion":1,"operationId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("stage":"validate_router","label":"读取可用模型","status":"running",)"
            R"("message":"正在读取模型列表","current":3,"total":6,"cancellable":false,)"
            R"("recoverable":false,"details":{}})");
}

TEST(RunRecords, FailedRunGoldenWithRestoredRollback) {
  ErrorContract failed = contract("CONFIG_WRITE_FAILED", "configure_codex", "保存设置失败");
  StageEvent configure;
  configure.operationId = kRunId;
  configure.stage = SetupStageId::ConfigureCodex;
  configure.label = "保存 Codex 设置";
  configure.status = StageStatus::Failed;
  configure.message = failed.message;
  configure.current = 5;
  configure.total = 6;
  configure.recoverable = true;
  // The rollback event below adds a key without this assignment, which works because a new event's
  // details already is an empty object.
  configure.details = json::Value::object();
  configure.details["error"] = to_json_value(failed);
  StageEvent rollback;
  rollback.operationId = kRunId;
  rollback.stage = SetupStageId::Rollback;
  rollback.label = "自动恢复设置";
  rollback.status = StageStatus::Restored;
  rollback.message = "已恢复";
  rollback.current = 6;
  rollback.total = 6;
  rollback.recoverable = true;
  // array() keeps a single file name a list, written as ["config.toml"].
  rollback.details["restored"] = json::Value::array({"config.toml"});

  // A rollback that restored everything does not turn the run into a success: the error passed
  // here still gives success false and code 1, and its title becomes the summary.
  OperationResult r = finish_operation(kRunId, {configure, rollback}, failed);
  EXPECT_EQ(
      to_compact_json(to_json_value(r)),
      std::string(R"({"schemaVersion":1,"operationId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                  R"("success":false,"code":1,"summary":"保存设置失败","stages":[)"
                  R"({"schemaVersion":1,"operationId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                  R"("stage":"configure_codex","label":"保存 Codex 设置","status":"failed",)"
                  R"("message":"请检查后重试","current":5,"total":6,"cancellable":false,)"
                  R"("recoverable":true,"details":{"error":)") +
          kContractJson +
          R"(}},{"schemaVersion":1,"operationId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
          R"("stage":"rollback","label":"自动恢复设置","status":"restored","message":"已恢复",)"
          R"("current":6,"total":6,"cancellable":false,"recoverable":true,)"
          R"("details":{"restored":["config.toml"]}}],"error":)" +
          kContractJson + "}");
}

TEST(RunRecords, ResultCodeRule) {
  struct Case {
    std::optional<std::string> error_code;  // none: the run succeeded
    int code;
  };
  // No error gives 0, exactly ROLLBACK_FAILED gives 2 and any other code gives 1. The lower-case
  // spelling and the one with a trailing space show that the comparison is exact.
  const Case cases[] = {
      {std::nullopt, 0},      {"CONFIG_WRITE_FAILED", 1}, {"ROLLBACK_FAILED", 2},
      {"rollback_failed", 1}, {"ROLLBACK_FAILED ", 1},
  };
  for (const Case& c : cases) {
    std::optional<ErrorContract> error;
    // The stage is "rollback" for every error, so CONFIG_WRITE_FAILED yielding 1 shows that the
    // code decides and not the stage.
    if (c.error_code) error = contract(*c.error_code, "rollback", "恢复失败");
    OperationResult r = finish_operation(kRunId, {}, error);
    EXPECT_EQ(r.code, c.code) << c.error_code.value_or("none");
    EXPECT_EQ(r.success, !c.error_code);
    // The summary is the error's title, or a fixed sentence when the run succeeded.
    EXPECT_EQ(r.summary, c.error_code ? "恢复失败" : "Codex 和模型服务都已设置完成");
    EXPECT_EQ(r.error, error);
  }
}

TEST(RunRecords, SuccessWritesNullErrorAndUnsetCodeWritesNull) {
  OperationResult ok = finish_operation(kRunId, {}, std::nullopt);
  EXPECT_EQ(to_compact_json(to_json_value(ok)),
            R"({"schemaVersion":1,"operationId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("success":true,"code":0,"summary":"Codex 和模型服务都已设置完成","stages":[],)"
            R"("error":null})");
  // A result that never went through finish_operation has no code yet and writes null, which keeps
  // it apart from the 0 of a finished, successful run.
  EXPECT_EQ(to_compact_json(to_json_value(OperationResult{})),
            R"({"schemaVersion":1,"operationId":"","success":false,"code":null,"summary":"",)"
            R"("stages":[],"error":null})");
}

TEST(RunRecords, InvalidUtf8InAStageMessageIsReplaced) {
  StageEvent e;
  // E6 A8 starts a three-byte character that the space cuts short, so the pair becomes one U+FFFD;
  // FF can never occur in UTF-8 and becomes another.
  e.message = "\xE6\xA8 failed: \xFF";
  // The bad byte sits inside details, so the replacement has to reach nested values and not only
  // the record's own strings.
  e.details["path"] = "C:\\Users\\\xC0";
  std::string out;
  ASSERT_NO_THROW(out = to_compact_json(to_json_value(e)));
  EXPECT_NE(out.find("\"message\":\"\xEF\xBF\xBD failed: \xEF\xBF\xBD\""), std::string::npos)
      << out;
  EXPECT_NE(out.find("\"path\":\"C:\\\\Users\\\\\xEF\xBF\xBD\""), std::string::npos) << out;
}

}  // namespace
}  // namespace helmwise
