#include "updater/update_receipt.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_hook.h"
#include "support/temp_home.h"
#include "updater/failure_texts.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;

const UpdateReceiptV1 kPending{
    1, "0.9.16", "0.9.17", "pending_install", "2026-03-01T08:00:00Z", std::nullopt};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class UpdateReceipt : public ::testing::Test {
 protected:
  test::TempHome home;
  fs::path path = home.root() / "roaming" / "cn.orvanta.helmwise" / "updates" / "update-state.json";
};

TEST_F(UpdateReceipt, SaveCreatesTheFoldersAndWritesTheFileLayout) {
  ASSERT_TRUE(save_update_receipt(path, kPending).ok());
  const std::string expected =
      "{\n"
      "  \"schemaVersion\": 1,\n"
      "  \"fromVersion\": \"0.9.16\",\n"
      "  \"toVersion\": \"0.9.17\",\n"
      "  \"status\": \"pending_install\",\n"
      "  \"startedAt\": \"2026-03-01T08:00:00Z\",\n"
      "  \"completedAt\": null\n"
      "}\n";
  EXPECT_EQ(test::read_text(path), expected);
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"update-state.json"});

  auto loaded = load_update_receipt(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, kPending);

  // Same receipt, same bytes; a newer one replaces it whole.
  ASSERT_TRUE(save_update_receipt(path, kPending).ok());
  EXPECT_EQ(test::read_text(path), expected);
  UpdateReceiptV1 healthy = kPending;
  healthy.status = "healthy";
  healthy.completedAt = "2026-03-01T08:05:00Z";
  ASSERT_TRUE(save_update_receipt(path, healthy).ok());
  EXPECT_EQ(*load_update_receipt(path), healthy);
}

TEST_F(UpdateReceipt, NoFileIsNoReceipt) {
  auto loaded = load_update_receipt(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, std::nullopt);
}

TEST_F(UpdateReceipt, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<std::string> failure;  // none: loads; else the start of the failure text
  } cases[] = {
      // completedAt may be missing; unknown keys and unknown statuses load.
      {R"({"schemaVersion":1,"fromVersion":"a","toVersion":"b","status":"rolled_back",)"
       R"("startedAt":"t","extra":{"x":1},"extra":2})",
       std::nullopt},
      {R"({"schemaVersion":2,"fromVersion":"a","toVersion":"b","status":"s","startedAt":"t"})",
       kReceiptVersionUnsupported},
      {R"({"schemaVersion":300,"fromVersion":"a","toVersion":"b","status":"s","startedAt":"t"})",
       kReceiptMalformed},
      {R"({"schemaVersion":"1","fromVersion":"a","toVersion":"b","status":"s","startedAt":"t"})",
       kReceiptMalformed},
      {R"({"schemaVersion":-1,"fromVersion":"a","toVersion":"b","status":"s","startedAt":"t"})",
       kReceiptMalformed},
      {R"({"schemaVersion":1,"fromVersion":"a","toVersion":"b","status":"s"})",
       kReceiptMalformed + std::string("missing field `startedAt`")},
      {R"({"schemaVersion":1,"fromVersion":"a","toVersion":7,"status":"s","startedAt":"t"})",
       kReceiptMalformed + std::string("invalid type: integer `7`, expected a string")},
      {R"({"schemaVersion":1,"fromVersion":"a","toVersion":"b","status":"s","startedAt":"t",)"
       R"("completedAt":false})",
       kReceiptMalformed + std::string("invalid type")},
      {R"({"schemaVersion":1,"fromVersion":"a","fromVersion":"c","toVersion":"b","status":"s",)"
       R"("startedAt":"t"})",
       kReceiptMalformed + std::string("duplicate field `fromVersion`")},
      {"[]", kReceiptMalformed + std::string("invalid type")},
      {"", kReceiptMalformed},
      {"not json", kReceiptMalformed},
      {"\xEF\xBB\xBF{}", kReceiptMalformed},
  };
  for (const Case& c : cases) {
    test::write_text(path, c.text);
    auto loaded = load_update_receipt(path);
    if (!c.failure) {
      ASSERT_TRUE(loaded.ok()) << c.text << ": " << loaded.error();
      ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ((*loaded)->status, "rolled_back");
      EXPECT_EQ((*loaded)->completedAt, std::nullopt);
      // Written back with every key and nothing else.
      ASSERT_TRUE(save_update_receipt(path, **loaded).ok());
      EXPECT_EQ(test::read_text(path).find("extra"), std::string::npos);
      EXPECT_NE(test::read_text(path).find("\"completedAt\": null"), std::string::npos);
    } else {
      ASSERT_FALSE(loaded.ok()) << c.text;
      EXPECT_EQ(loaded.error().rfind(*c.failure, 0), 0u) << c.text << " gave " << loaded.error();
      if (*c.failure == kReceiptMalformed) {
        EXPECT_GT(loaded.error().size(), c.failure->size()) << "names the fault";
      }
    }
  }
}

TEST_F(UpdateReceipt, AReceiptPathThatIsAFolderFailsToRead) {
  fs::create_directories(path);
  auto loaded = load_update_receipt(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().rfind(kReceiptReadFailed, 0), 0u) << loaded.error();
}

TEST_F(UpdateReceipt, EveryFailedStepKeepsThePreviousReceipt) {
  ASSERT_TRUE(save_update_receipt(path, kPending).ok());
  const std::string before = test::read_text(path);
  UpdateReceiptV1 healthy = kPending;
  healthy.status = "healthy";

  struct Case {
    test::FailStep step;
    const char* prefix;
  } cases[] = {
      {{"mkdir", "updates", ENOSPC}, kUpdatesFolderFailed},
      {{"create", "", ENOSPC}, kReceiptCreateFailed},
      {{"fsync", "update-state.json", EIO}, kReceiptWriteFailed},
      {{"rename", "update-state.json", EACCES}, kReceiptCommitFailed},
  };
  for (const Case& c : cases) {
    Status saved;
    {
      test::ScopedFaultHook hook(c.step);
      saved = save_update_receipt(path, healthy);
    }
    ASSERT_FALSE(saved.ok()) << c.step.step;
    EXPECT_EQ(saved.error().rfind(c.prefix, 0), 0u) << saved.error();
    EXPECT_GT(saved.error().size(), std::string(c.prefix).size()) << "carries the system's text";
    EXPECT_EQ(test::read_text(path), before) << c.step.step;
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"update-state.json"})
        << "the temporary file is gone after " << c.step.step;
  }
  EXPECT_EQ(save_update_receipt("update-state.json", kPending).error(), kReceiptPathInvalid);
}

TEST_F(UpdateReceipt, ALeftoverTemporaryFileDisturbsNothing) {
  const fs::path leftover =
      path.parent_path() / ".update-state-0b6c3f0e-5f3a-4f7e-9d1e-2f4c1a7b9e01.tmp";
  test::write_text(leftover, "half a receipt");
  ASSERT_TRUE(save_update_receipt(path, kPending).ok());
  ASSERT_TRUE(save_update_receipt(path, kPending).ok());
  EXPECT_EQ(*load_update_receipt(path), kPending);
  EXPECT_EQ(test::read_text(leftover), "half a receipt");
  EXPECT_EQ(names_in(path.parent_path()).size(), 2u);
}

}  // namespace
}  // namespace helmwise
