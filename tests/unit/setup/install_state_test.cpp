/*
 * Saves, reads and revokes the install state kept in config.json. One full record and its exact
 * text serve as the fixed point: tests write the record and compare bytes, or put the text in
 * place and compare the record. Others cover what the reader accepts, the size cap on both reading
 * and saving, and the withdrawal of a Responses verification, which finds the file through the app
 * paths and so depends on the temporary home.
 */
#include "setup/install_state.h"
#include "common/failure_texts.h"
#include "setup/failure_texts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/app_paths.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

// Fills in each field that kGolden prints, the optional ones included. Change the two together, as
// tests compare them in both directions.
InstallState full_state() {
  InstallState s;
  s.version = "0.9.16";
  s.providerId = "helmwise_router";
  s.providerDisplayName = "Helmwise Router";
  s.model = "gpt-5";
  s.gatewayBaseUrl = "https://gw.example/v1";
  s.tokenMode = "static";
  s.wireApi = "responses";
  s.availableModels = {"gpt-5", "b-model"};
  s.modelInputModalities = {{"gpt-5", {"text", "image"}}, {"a-model", {"text"}}};
  s.keyPath = "/s/router-key.secret";
  s.secretStorage = "dpapi";
  s.modelCatalogPath = "/s/models.json";
  s.responsesVerifiedAt = "2026-12-15T10:00:00Z";
  s.responsesProtocol = "sse";
  s.transactionId = "tx-1";
  s.installedAt = "1765792800";
  return s;
}

// List order is kept (gpt-5 before b-model) while the keys of the modalities map are sorted
// (a-model before gpt-5), though full_state names them the other way round. The line end after the
// last brace belongs to the file.
constexpr const char* kGolden = R"({
  "version": "0.9.16",
  "providerId": "helmwise_router",
  "providerDisplayName": "Helmwise Router",
  "model": "gpt-5",
  "gatewayBaseUrl": "https://gw.example/v1",
  "tokenMode": "static",
  "wireApi": "responses",
  "availableModels": [
    "gpt-5",
    "b-model"
  ],
  "modelInputModalities": {
    "a-model": [
      "text"
    ],
    "gpt-5": [
      "text",
      "image"
    ]
  },
  "keyPath": "/s/router-key.secret",
  "secretStorage": "dpapi",
  "modelCatalogPath": "/s/models.json",
  "responsesVerifiedAt": "2026-12-15T10:00:00Z",
  "responsesProtocol": "sse",
  "transactionId": "tx-1",
  "installedAt": "1765792800"
}
)";

TEST(InstallState, GoldenFileAndRoundTrip) {
  test::TempHome home;
  auto dir = home.local_app_data() / "Helmwise" / "runtime";
  ASSERT_TRUE(save_install_state(dir, full_state()).ok());
  EXPECT_EQ(test::read_text(dir / "config.json"), kGolden);
  // The bytes above show what is written; reading them back shows that no field is lost on the way
  // in.
  auto back = read_install_state(dir);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, full_state());
}

TEST(InstallState, MinimalRecordLeavesOptionalKeysOut) {
  InstallState s = full_state();
  s.availableModels.clear();
  s.modelInputModalities.clear();
  // Pointers to the members let one loop clear all six optional fields. A new optional field has
  // to be added here, or it stays set and is not tested as absent.
  for (std::optional<std::string>* field :
       {&s.keyPath, &s.secretStorage, &s.modelCatalogPath, &s.responsesVerifiedAt,
        &s.responsesProtocol, &s.transactionId}) {
    field->reset();
  }
  std::string text = serialize_install_state(s);
  // The two empty containers differ: an empty model list is still written as [], an empty
  // modalities map leaves its key out.
  EXPECT_NE(text.find("\"availableModels\": [],"), std::string::npos) << text;
  EXPECT_EQ(text.find("modelInputModalities"), std::string::npos);
  // An absent value leaves out its key and is not written as null.
  EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST(InstallState, ReaderRules) {
  // Seven fields without braces and without installedAt, so that a case can append its own ending,
  // leave that field out or repeat one of these.
  const std::string base =
      R"("version":"v","providerId":"p","providerDisplayName":"d","model":"m",)"
      R"("gatewayBaseUrl":"g","tokenMode":"none","wireApi":"responses")";
  struct Case {
    std::string text;
    // Unknown keys are skipped, and null stands for absent in an optional string such as keyPath
    // but is an error for the list. When several fields are missing, as in the case with only
    // providerId and installedAt, the failure names version.
    std::string outcome;  // "ok" or the start of the failure
  } cases[] = {
      {"{" + base + R"(,"installedAt":"1","unknown":{"x":1}})", "ok"},
      {"{" + base + R"(,"installedAt":"1","keyPath":null})", "ok"},
      {"{" + base + "}", "missing field `installedAt`"},
      {R"({"providerId":"p","installedAt":"1"})", "missing field `version`"},
      {"{" + base + R"(,"installedAt":"1","tokenMode":"static"})", "duplicate field `tokenMode`"},
      {"{" + base + R"(,"installedAt":"1","availableModels":null})",
       "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"installedAt":1})", "invalid type: integer `1`, expected a string"},
      {"{" + base + R"(,"installedAt":"1"} [])", "trailing characters"},
      {"[]", "invalid type: sequence, expected struct InstallState"},
  };
  for (const auto& c : cases) {
    auto s = deserialize_install_state(c.text);
    if (c.outcome == "ok") {
      ASSERT_TRUE(s.ok()) << c.text << ": " << s.error();
      // Neither accepted text has a model list, so a missing one reads as empty.
      EXPECT_TRUE(s->availableModels.empty());
      EXPECT_FALSE(s->keyPath.has_value());
    } else {
      ASSERT_FALSE(s.ok()) << c.text;
      EXPECT_EQ(s.error().rfind(c.outcome, 0), 0u) << s.error();
      // The failure starts with the cause and also tells where in the text it was found.
      EXPECT_NE(s.error().find(" at line "), std::string::npos) << s.error();
    }
  }
}

// The routing state is read only from a regular file of at most 1 MiB (a
// link to one is followed), and a state too large to be read back is never
// saved: the file already there stays.
TEST(InstallState, ReadAndSaveKeepToTheCap) {
  test::TempHome home;
  auto dir = resolve_app_paths()->stateDir;
  const auto file = dir / "config.json";
  // Besides the file, this leaves the directory in place, which the links below need.
  ASSERT_TRUE(save_install_state(dir, full_state()).ok());
  test::write_text(home.root() / "dotfiles" / "config.json", kGolden);
  // One byte over the cap: 1048577 against 1048576.
  test::write_text(home.root() / "big.json", std::string(1024 * 1024 + 1, ' '));
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A reader
  // that simply opened the file would hang instead of failing.
  ASSERT_EQ(::mkfifo((home.root() / "fifo").c_str(), 0600), 0);
  struct Case {
    std::filesystem::path target;  // what config.json links to
    std::string error;             // empty: reads as the golden state
  };
  const Case cases[] = {
      {home.root() / "dotfiles" / "config.json", ""},
      {home.root() / "fifo", kNotRegularFile},
      {"/dev/zero", kNotRegularFile},
      {home.root() / "big.json", kTooLargeHead + std::string("1048576") + kTooLargeTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    // create_symlink fails if the name is taken, so the file or link of the round before has to go
    // first. Removing a link leaves its target alone.
    std::filesystem::remove(file);
    std::filesystem::create_symlink(c.target, file);
    auto read = read_install_state(dir);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, full_state());
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }

  std::filesystem::remove(file);
  ASSERT_TRUE(save_install_state(dir, full_state()).ok());
  InstallState huge = full_state();
  // The names alone come to 2000 * 600 = 1200000 bytes, over the cap of 1048576 before quotes and
  // indentation are counted.
  huge.availableModels.assign(2000, std::string(600, 'm'));
  auto saved = save_install_state(dir, huge);
  ASSERT_FALSE(saved.ok());
  // The saver's own opening words, followed by the same text the reader gives for a file that is
  // too large.
  EXPECT_EQ(saved.error(),
            kInstallStateCheckFailed + (kTooLargeHead + std::string("1048576")) + kTooLargeTail);
  EXPECT_EQ(test::read_text(file), kGolden);
}

TEST(InstallState, UnknownKeysAreGoneAfterTheNextSave) {
  test::TempHome home;
  auto dir = resolve_app_paths()->stateDir;
  std::string text = kGolden;
  // Position 2 is just past the opening brace and its line end. The indentation comes out uneven,
  // which does not matter to JSON and is gone once the state is written afresh.
  text.insert(2, "\"legacyKey\": true,\n  ");
  test::write_text(dir / "config.json", text);
  auto s = read_install_state(dir);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(save_install_state(dir, *s).ok());
  EXPECT_EQ(test::read_text(dir / "config.json"), kGolden);
}

TEST(InstallState, RevokeOnlyMatchingEvidence) {
  test::TempHome home;
  // revoke_responses_verification takes no directory, so the test has to place its files where the
  // app paths point.
  auto dir = resolve_app_paths()->stateDir;
  // With no state saved there is nothing to revoke: that is a success, and no file may be created
  // by it.
  EXPECT_TRUE(revoke_responses_verification("https://gw.example/v1", "gpt-5").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));

  InstallState only_protocol = full_state();
  // A protocol without a time is no evidence of a verification, so even a matching call leaves the
  // file as it is, protocol included.
  only_protocol.responsesVerifiedAt.reset();
  ASSERT_TRUE(save_install_state(dir, only_protocol).ok());
  std::string before = test::read_text(dir / "config.json");
  EXPECT_TRUE(revoke_responses_verification("https://gw.example/v1", "gpt-5").ok());
  EXPECT_EQ(test::read_text(dir / "config.json"), before);

  ASSERT_TRUE(save_install_state(dir, full_state()).ok());
  before = test::read_text(dir / "config.json");
  // Gateway and model must both match. Each call here gets just one of them right, and the bytes
  // stay the same.
  EXPECT_TRUE(revoke_responses_verification("https://other/v1", "gpt-5").ok());
  EXPECT_TRUE(revoke_responses_verification("https://gw.example/v1", "other").ok());
  EXPECT_EQ(test::read_text(dir / "config.json"), before);

  EXPECT_TRUE(revoke_responses_verification("https://gw.example/v1", "gpt-5").ok());
  auto after = read_install_state(dir);
  // A match clears the time and the protocol together; the transaction id stands for the rest of
  // the record, which must survive.
  EXPECT_FALSE(after->responsesVerifiedAt.has_value());
  EXPECT_FALSE(after->responsesProtocol.has_value());
  EXPECT_EQ(after->transactionId, "tx-1");
}

}  // namespace
}  // namespace helmwise
