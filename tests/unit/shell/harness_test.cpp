/*
 * Runs the harness as a separate process, feeds it JSON request lines and checks the answer lines
 * it writes back. run_harness does one whole session: send everything, finish, then keep the lines
 * that are not events. Answers are matched to requests by id, through by_id or a count per id, not
 * by position; the one exception is the refusal of an oversized line, which has no id.
 */
#include <map>

#include <gtest/gtest.h>

#include "common/strict_json.h"
#include "contracts/results.h"
#include "support/fake_gateway.h"
#include "support/harness_process.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

// Runs a fresh harness over the lines and returns every answer line, events
// left out.
std::vector<json::Value> run_harness(const std::vector<std::string>& lines,
                                     std::vector<std::string> flags = {}) {
  test::HarnessProcess harness(HELMWISE_HARNESS, std::move(flags));
  for (const auto& l : lines) harness.send(l);
  // The process must have finished before its lines are read, or late answers would be missing
  // from the result.
  EXPECT_EQ(harness.finish(), 0);
  std::vector<json::Value> answers;
  for (auto& line : harness.lines()) {
    if (!line.contains("event")) answers.push_back(std::move(line));
  }
  return answers;
}

// A second answer with the same id would overwrite the first, so this cannot reveal duplicates;
// the load test counts instead. It also needs a numeric id in every answer.
std::map<int64_t, json::Value> by_id(const std::vector<json::Value>& answers) {
  std::map<int64_t, json::Value> out;
  for (const auto& a : answers) out[a["id"].get<int64_t>()] = a;
  return out;
}

// Thousands of calls through the harness process, gated and ungated mixed:
// every call is answered exactly once.
TEST(Harness, AnswersEveryCallOnceUnderLoad) {
  constexpr int kCalls = 3000;
  std::vector<std::string> lines;
  for (int i = 0; i < kCalls; ++i) {
    std::string id = std::to_string(i);
    if (i % 3 == 0) {
      lines.push_back(
          R"({"id":)" + id +
          R"(,"cmd":"run_repair","args":{"request":{"actionId":"a","errorCode":"0"}}})");
    } else if (i % 3 == 1) {
      lines.push_back(R"({"id":)" + id + R"(,"cmd":"get_system_status"})");
    } else {
      lines.push_back(R"({"id":)" + id + R"(,"cmd":"no_such_command"})");
    }
  }
  auto answers = run_harness(lines, {"--with-test-commands"});
  std::map<int64_t, int> count;
  for (const auto& a : answers) {
    ++count[a["id"].get<int64_t>()];
    // An error may be a plain string or a record. Only records are held to OPERATION_BUSY, the
    // refusal a gated call may get while another one runs.
    if (!a["ok"].get<bool>() && a["error"].is_object()) {
      EXPECT_EQ(a["error"]["code"], "OPERATION_BUSY");
    }
  }
  // The size shows that no id went unanswered, and the loop that none was answered twice.
  EXPECT_EQ(count.size(), static_cast<size_t>(kCalls));
  for (const auto& [id, c] : count) EXPECT_EQ(c, 1) << id;
}

// A line over 16 MiB is refused without being kept and the harness goes on
// serving; a line of exactly 16 MiB is served.
TEST(Harness, RefusesALineOverTheCapAndServesTheNext) {
  constexpr std::size_t kCap = 16 * 1024 * 1024;
  // The 2 stands for the closing quote and brace, so the line comes out at exactly size bytes.
  auto padded = [](int id, std::size_t size) {
    const std::string head =
        R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_system_status","pad":")";
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
  };
  auto answers =
      run_harness({padded(1, kCap + 1), R"({"id":2,"cmd":"get_system_status"})", padded(3, kCap)},
                  {"--with-test-commands"});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(to_compact_json(answers[0]),
            R"({"id":null,"ok":false,"error":"request line longer than 16777216 bytes: )"
            R"(not read"})");
  // The refusal has a null id, which by_id cannot convert, so it is taken out first.
  answers.erase(answers.begin());
  auto served = by_id(answers);
  for (int id : {2, 3}) {
    EXPECT_EQ(to_compact_json(served[id]),
              R"({"id":)" + std::to_string(id) + R"(,"ok":true,"value":"ok"})");
  }
}

TEST(Harness, DiscoverModelsAnswersTheRecordThePageReads) {
  test::TempHome home;
  test::FakeGateway gw;
  gw.expect_key("sk-test-key");
  gw.on_models(test::json(200, test::models_list({"m-2", "m-1"})));
  gw.on_pricing(test::text(404, "none"));
  auto answers = by_id(run_harness({
      R"({"id":1,"cmd":"discover_models","args":{"request":{"gateway":")" + gw.origin() +
          R"(","key":"sk-test-key"}}})",
      R"({"id":2,"cmd":"discover_models","args":{"request":{"key":"x"}}})",
      R"({"id":3,"cmd":"discover_models","args":{"request":{"gateway":"ftp://x"}}})",
  }));
  ASSERT_EQ(answers.size(), 3u);
  // The gateway lists m-2 before m-1 and the answer has them sorted. Its 404 for pricing leaves
  // modelPrices empty without failing the search.
  EXPECT_EQ(to_compact_json(answers[1]),
            R"({"id":1,"ok":true,"value":{"gateway":")" + gw.base_url() +
                R"(","models":["m-1","m-2"],"modelInputModalities":{},"modelPrices":{},)"
                R"("usedSavedKey":false,"message":"连接成功，发现 2 个模型"}})");
  // Arguments that do not fit the command give a plain string; a bad address gives a record with
  // code and stage.
  EXPECT_EQ(answers[2]["error"],
            "invalid args `request` for command `discover_models`: "
            "missing field `gateway`");
  EXPECT_EQ(answers[3]["error"]["code"], "ROUTER_URL_INVALID");
  EXPECT_EQ(answers[3]["error"]["stage"], "validate_router_models");
}

}  // namespace
}  // namespace helmwise
