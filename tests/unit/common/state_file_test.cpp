/*
 * Checks how a JSON value becomes the text of a state file and how that text replaces the old
 * file. The text is generated, passed to an optional check and then written, and a failure carries
 * the prefix from kTexts for its step. After either failure the earlier content must still be
 * there.
 */
#include "common/state_file.h"
#include "common/failure_texts.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/strict_json.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;

constexpr StateFileTexts kTexts{"生成: ", "校验: ", "写入: "};

TEST(StateFile, TextKeepsTheValuesOrderAndReplacesInvalidUtf8) {
  json::Value ordered = json::Value::object();
  ordered["b"] = std::string("x\xff");
  ordered["a"] = json::Value::array({1, nullptr});
  EXPECT_EQ(state_file_json(ordered),
            "{\n  \"b\": \"x\xEF\xBF\xBD\",\n  \"a\": [\n    1,\n    null\n  ]\n}");

  // Unlike json::Value, nlohmann::json sorts its keys, so a comes first. state_file_bytes also
  // adds the final newline that state_file_json leaves out.
  nlohmann::json sorted = {{"b", 1}, {"a", "\xc3"}};
  auto bytes = state_file_bytes(sorted, kTexts);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, "{\n  \"a\": \"\xEF\xBF\xBD\",\n  \"b\": 1\n}\n");
}

TEST(StateFile, WritesAtomicallyAndKeepsTheOldFileOnFailure) {
  test::TempHome home;
  const fs::path file = home.root() / "state" / "thing.json";
  json::Value v = json::Value::object();
  v["k"] = "v";
  ASSERT_TRUE(write_state_file(file, v, kTexts).ok());
  EXPECT_EQ(test::read_text(file), "{\n  \"k\": \"v\"\n}\n");

  v["k"] = "w";
  Status refused = write_state_file(file, v, kTexts, [](std::string_view text) -> Status {
    if (text.find("\"w\"") != std::string_view::npos) return failure("no w");
    return {};
  });
  EXPECT_EQ(refused.ok() ? "<ok>" : refused.error(), "校验: no w");

  Status unwritten = [&] {
    // Fails only the rename, the step that would replace the old file; the hook ends with the
    // lambda.
    test::ScopedFaultHook fault({"rename", "thing.json", EIO});
    return write_state_file(file, v, kTexts);
  }();
  ASSERT_FALSE(unwritten.ok());
  EXPECT_EQ(unwritten.error().rfind("写入: " + std::string(kReplaceFailed), 0), 0u)
      << unwritten.error();
  EXPECT_EQ(test::read_text(file), "{\n  \"k\": \"v\"\n}\n");
}

}  // namespace
}  // namespace helmwise
