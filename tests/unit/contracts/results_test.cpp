/*
 * Pins the exact compact JSON text of the result records, so that a renamed key, a changed key
 * order or a different default shows up as a string mismatch. A test fills a record, passes it
 * through text() and compares the complete output, leaving some fields untouched so that their
 * defaults are pinned too. The last test feeds bytes that are not UTF-8 through the same path.
 */
#include "contracts/results.h"

#include <limits>

#include <gtest/gtest.h>

namespace helmwise {
namespace {

template <class R>
std::string text(const R& record) {
  return to_compact_json(to_json_value(record));
}

TEST(Results, ModelDiscoveryResultKeysDataMapsInByteOrder) {
  ModelDiscoveryResult r;
  r.gateway = "http://127.0.0.1:11434/v1";
  // The list keeps the order given here, while the two maps below come out sorted by key bytes: Z
  // is 0x5A, a is 0x61 and é starts with 0xC3, hence Zeta, alpha, été.
  r.models = {"Zeta", "alpha", "\xC3\xA9t\xC3\xA9"};
  r.modelInputModalities = {
      {"\xC3\xA9t\xC3\xA9", {"text"}}, {"alpha", {"text", "image"}}, {"Zeta", {"image", "text"}}};
  // JSON has no NaN or infinity, so both prices of Zeta are written as null. A model without a
  // price, été here, gets no entry at all.
  r.modelPrices = {
      {"alpha", {0.5, 1.25}},
      {"Zeta",
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}}};
  r.usedSavedKey = true;
  r.message = "连接成功，发现 3 个模型";
  EXPECT_EQ(text(r), R"({"gateway":"http://127.0.0.1:11434/v1","models":["Zeta","alpha","été"],)"
                     R"("modelInputModalities":{"Zeta":["image","text"],"alpha":["text","image"],)"
                     R"("été":["text"]},)"
                     R"("modelPrices":{"Zeta":{"inputPerK":null,"outputPerK":null},)"
                     R"("alpha":{"inputPerK":0.5,"outputPerK":1.25}},)"
                     R"("usedSavedKey":true,"message":"连接成功，发现 3 个模型"})");
}

TEST(Results, EmptyDiscoveryWritesEmptyObjectsNotNull) {
  ModelDiscoveryResult r;
  EXPECT_EQ(text(r), R"({"gateway":"","models":[],"modelInputModalities":{},"modelPrices":{},)"
                     R"("usedSavedKey":false,"message":""})");
}

TEST(Results, SmallRecordsGolden) {
  EXPECT_EQ(text(RestoreResult{"C:\\snap\\config.toml",
                               "已恢复最近一次的完整设置；重新打开 Codex 后生效"}),
            R"({"restoredFrom":"C:\\snap\\config.toml",)"
            R"("message":"已恢复最近一次的完整设置；重新打开 Codex 后生效"})");
  EXPECT_EQ(text(DisconnectResult{false, "当前已是官方设置，无需断开"}),
            R"({"changed":false,"message":"当前已是官方设置，无需断开"})");
}

TEST(Results, LifecycleStatusGolden) {
  LifecycleStatus s;
  // Just three fields are set; the rest of the expected text is defaults, with schemaVersion 1 and
  // the three defaultPreserves flags true.
  s.helmwiseUninstallMode = "unavailable";
  s.managedConfigPresent = true;
  s.dataRemovalBlocked = true;
  EXPECT_EQ(
      text(s),
      R"({"schemaVersion":1,"helmwiseUninstallMode":"unavailable",)"
      R"("helmwiseUninstallAvailable":false,"managedConfigPresent":true,)"
      R"("preHelmwiseConfigRestorable":false,)"
      R"("helmwiseDataPresent":false,"officialAppInstalled":false,"officialAppTrusted":false,)"
      R"("dataRemovalBlocked":true,"defaultPreservesConfig":true,"defaultPreservesData":true,)"
      R"("defaultPreservesOfficialApp":true})");
}

TEST(Results, LifecycleActionResultCarriesBothPresencesWhole) {
  LifecycleActionResult r;
  r.actionId = "remove_managed_config";
  r.status = "not_needed";
  r.summary = "无需处理";
  r.before = {false, true, false};
  r.after = r.before;
  EXPECT_EQ(text(r),
            R"({"schemaVersion":1,"actionId":"remove_managed_config","status":"not_needed",)"
            R"("changed":false,"appExitRequested":false,"summary":"无需处理",)"
            R"("before":{"managedConfigPresent":false,"helmwiseDataPresent":true,)"
            R"("officialAppInstalled":false},)"
            R"("after":{"managedConfigPresent":false,"helmwiseDataPresent":true,)"
            R"("officialAppInstalled":false}})");
}

TEST(Results, InvalidUtf8IsWrittenAsReplacementCharacter) {
  // A lone continuation byte, a truncated sequence at the end, in a value and
  // in a key: each becomes U+FFFD and the writer does not throw.
  ModelDiscoveryResult r;
  r.gateway = "http://h\x80/v1";
  // E4 opens a three-byte character and BD is its second byte, so the cut-off pair gives one
  // replacement, EF BF BD, not two.
  r.models = {"m\xE4\xBD"};
  r.modelInputModalities = {{"k\xFF", {"text"}}};
  std::string out;
  ASSERT_NO_THROW(out = text(r));
  // An ordinary literal is needed here, since a raw string would keep \xEF as four characters.
  EXPECT_EQ(out,
            "{\"gateway\":\"http://h\xEF\xBF\xBD/v1\",\"models\":[\"m\xEF\xBF\xBD\"],"
            "\"modelInputModalities\":{\"k\xEF\xBF\xBD\":[\"text\"]},\"modelPrices\":{},"
            "\"usedSavedKey\":false,\"message\":\"\"}");
}

}  // namespace
}  // namespace helmwise
