/*
 * Checks the diagnostics export and the deep diagnosis from outside, through one harness process
 * per test. The temporary home and its environment variables set the scene, and they must be in
 * place before the process starts. A success is compared with what is on disk or with exact text;
 * a rejection is checked for its stage and, for the export, for leaving no archive behind.
 */
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/failure_texts.h"
#include "common/identifiers.h"
#include "common/secret_envelope.h"
#include "common/strict_json.h"
#include "contracts/results.h"
#include "support/harness_process.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

TEST(ExportDiagnostics, SavesIntoDownloadsAndAnswersTheBundle) {
  test::TempHome home;
  const fs::path downloads = home.root() / "downloads";
  test::HarnessProcess h(HELMWISE_HARNESS, {});
  // The id is sent in lower case with a blank on each side. It comes back trimmed and in upper
  // case, and that same form goes into the file name.
  h.send(
      R"({"id":1,"cmd":"export_diagnostics","args":{"request":{"supportId":" ca-1700000000-abcdef12 ","errorCode":"ROUTER_UNREACHABLE"}}})");
  Value answer = h.wait_for(h.answer_to(1), 60s);
  ASSERT_TRUE(answer["ok"].get<bool>()) << to_compact_json(answer);
  const Value& result = answer["value"];
  // Collected in iteration order, so the comparison pins the order of the keys and not just which
  // ones are present.
  std::vector<std::string> keys;
  for (const auto& [key, _] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"fileName", "contentBase64", "byteLength", "sha256",
                                            "supportId", "savedPath"}));
  EXPECT_EQ(result["supportId"], "CA-1700000000-ABCDEF12");
  EXPECT_EQ(result["fileName"], "diagnostics-CA-1700000000-ABCDEF12.zip");
  const fs::path saved = downloads / "diagnostics-CA-1700000000-ABCDEF12.zip";
  EXPECT_EQ(result["savedPath"], saved.string());
  const std::string bytes = test::read_text(saved);
  // The file on disk is the reference: the encoded content, the length and the digest must all
  // describe those same bytes.
  EXPECT_EQ(base64_decode_strict(result["contentBase64"].get<std::string>()), bytes);
  EXPECT_EQ(result["byteLength"], bytes.size());
  EXPECT_EQ(result["sha256"], sha256_hex(bytes));
}

TEST(ExportDiagnostics, NoDownloadsFolderRejectsBeforeAnyWork) {
  test::TempHome home;
  // The three variables are removed together, so that none of them can still lead to a folder. The
  // null option stands for unset, not for empty.
  for (const char* name : {"HOME", "USERPROFILE", "XDG_DOWNLOAD_DIR"})
    home.set_env(name, std::nullopt);
  test::HarnessProcess h(HELMWISE_HARNESS, {});
  h.send(R"({"id":1,"cmd":"export_diagnostics","args":{"request":{}}})");
  Value answer = h.wait_for(h.answer_to(1), 60s);
  ASSERT_FALSE(answer["ok"].get<bool>()) << to_compact_json(answer);
  EXPECT_EQ(answer["error"]["stage"], "diagnostics_export");
  EXPECT_EQ(answer["error"]["code"], "DIAGNOSTIC_EXPORT_FAILED");
  // Walks the whole temporary tree, since an archive left in some other folder would also break
  // the rule.
  for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
    EXPECT_NE(entry.path().extension(), ".zip") << entry.path();
  }
}

TEST(DeepDiagnosisCommand, AnswersTheReportInItsKeyOrder) {
  test::TempHome home;  // nothing configured: the walk ends at its first item
  test::HarnessProcess h(HELMWISE_HARNESS, {});
  h.send(R"({"id":1,"cmd":"run_deep_diagnosis","args":{}})");
  Value answer = h.wait_for(h.answer_to(1), 60s);
  // Two flags are in play: the outer one says the command ran, while the report inside has its own
  // "ok", false here because a check failed.
  ASSERT_TRUE(answer["ok"].get<bool>()) << to_compact_json(answer);
  // Compared as text: the keys come in the record's order.
  EXPECT_EQ(to_compact_json(answer["value"]),
            R"({"schemaVersion":1,"ok":false,"summary":"发现问题：Codex 配置一致性","items":[)"
            R"({"id":"config","name":"Codex 配置一致性","status":"fail",)"
            R"("detail":"尚未完成模型服务设置，请先在「开始使用」完成配置。"}]})");
}

TEST(DeepDiagnosisCommand, NoHomeRejectsUnderItsStage) {
  test::TempHome home;
  // Differs from the test above in where it fails: with no settings the walk still yields a
  // report, but with no home directory the command itself is rejected.
  for (const char* name : {"HOME", "USERPROFILE"}) home.set_env(name, std::nullopt);
  test::HarnessProcess h(HELMWISE_HARNESS, {});
  h.send(R"({"id":1,"cmd":"run_deep_diagnosis","args":{}})");
  Value answer = h.wait_for(h.answer_to(1), 60s);
  ASSERT_FALSE(answer["ok"].get<bool>()) << to_compact_json(answer);
  EXPECT_EQ(answer["error"]["stage"], "deep_diagnosis");
  EXPECT_EQ(answer["error"]["technical"]["detail"], kNoHome);
}

}  // namespace
}  // namespace helmwise
