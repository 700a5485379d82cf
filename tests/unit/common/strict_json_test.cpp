/*
 * Fixes what the JSON reader accepts and the exact wording and position of its errors, then how
 * parsed values are matched to a list of field specs. Value records are decoded from a parsed
 * value and report no position, while document records come from read_document and do. The last
 * test guards reading time for large objects.
 */
#include "common/strict_json.h"

#include <array>

#include <gtest/gtest.h>

namespace helmwise::json {
namespace {

TEST(StrictJson, AcceptsRfc8259Documents) {
  auto v =
      parse(R"( {"a":[1,-2,3.5,1e3,18446744073709551615],"b":"\u4e2d\ud83d\ude00\n","c":null} )");
  ASSERT_TRUE(v.ok()) << v.error();
  // The largest 64-bit unsigned value must stay an integer; a double could not hold it exactly.
  EXPECT_EQ((*v)["a"][4].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*v)["b"].get<std::string>(), "中😀\n");
  EXPECT_EQ(v->dump(), R"({"a":[1,-2,3.5,1000.0,18446744073709551615],"b":"中😀\n","c":null})");
}

TEST(StrictJson, RefusesWithPositions) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "byte-order mark is not allowed at line 1 column 0"},
      {"{\"a\":1,\"a\":2}", "duplicate key `a` at line 1 column 12"},
      {"{} x", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": tru\n}", "expected ident at line 2 column 10"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"\"\xFF\"", "invalid UTF-8 in string at line 1 column 1"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"01", "trailing characters at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error(), c.message) << c.text;
  }
}

TEST(StrictJson, DepthLimitStopsDeepNestingWithoutCrashing) {
  std::string deep(100000, '[');
  auto v = parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().find("recursion limit exceeded"), std::string::npos);
  // 128 levels must still be accepted, so the limit cannot be lowered below that.
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).ok());
}

// The order counts as well as the names, since an array is matched by position: [\"g\"] fills
// gateway and leaves the other two out, which is allowed because only gateway is required.
constexpr std::array<FieldSpec, 3> kSpecs{{
    {"gateway", FieldKind::String, true},
    {"noAuth", FieldKind::Bool, false},
    {"referral", FieldKind::NullableString, false},
}};

TEST(StrictJson, ValueRecordsByNameAndPosition) {
  struct Case {
    const char* value;
    const char* outcome;  // "ok" or the failure text
  } cases[] = {
      {R"({"gateway":"g","Gateway":1,"extra":[]})", "ok"},
      {R"({"Gateway":"g"})", "missing field `gateway`"},
      {R"({"gateway":null})", "invalid type: null, expected a string"},
      {R"({"gateway":"g","noAuth":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"gateway":"g","referral":5})", "invalid type: integer `5`, expected a string"},
      {R"({"gateway":"g","noAuth":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"(["g"])", "ok"},
      {R"([])", "invalid length 0, expected struct Req with 3 elements"},
      {R"(["g",true,null,1])", "invalid length 4, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct Req"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct Req"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.value);
    ASSERT_TRUE(value.ok()) << c.value;
    auto fields = decode_value_record(*value, "Req", kSpecs);
    if (std::string(c.outcome) == "ok") {
      ASSERT_TRUE(fields.ok()) << c.value << ": " << fields.error();
      EXPECT_EQ((*fields)[0]->get<std::string>(), "g");
      // A field that was not given comes back as a null pointer. Each ok row must therefore set
      // gateway to g and leave noAuth out.
      EXPECT_EQ((*fields)[1], nullptr);
    } else {
      ASSERT_FALSE(fields.ok()) << c.value;
      EXPECT_EQ(fields.error(), c.outcome) << c.value;
    }
  }
}

TEST(StrictJson, DocumentRecordsRefuseRepeatedKnownKeysOnly) {
  auto doc =
      read_document("{\"x\":1,\"x\":2,\"gateway\":\"g\",\n\"gateway\":\"h\"}", {Duplicates::Keep});
  ASSERT_TRUE(doc.ok());
  auto fields = decode_document_record(*doc, "Req", kSpecs);
  ASSERT_FALSE(fields.ok());
  EXPECT_EQ(fields.error(), "duplicate field `gateway` at line 2 column 13");
  auto missing = read_document("{\"noAuth\":true}", {Duplicates::Keep});
  EXPECT_EQ(decode_document_record(*missing, "Req", kSpecs).error(),
            "missing field `gateway` at line 1 column 15");
}

}  // namespace
}  // namespace helmwise::json

namespace helmwise::json {
namespace {

// A reply with very many keys must stay cheap to read (a quadratic reader
// would not finish this test in any reasonable time).
TEST(StrictJson, ObjectsWithManyKeys) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The text still ends in a comma: here that comma becomes the closing brace, and below it joins
  // one more key.
  std::string unique = text;
  unique.back() = '}';
  auto v = parse(unique);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->size(), 100000u);
  EXPECT_EQ((*v)["k99999"], 99999);
  auto dup = parse(text + "\"k5\":0}");
  ASSERT_FALSE(dup.ok());
  // Only the start of the message is compared, leaving out the position in the long text.
  EXPECT_EQ(dup.error().rfind("duplicate key `k5`", 0), 0u);
}

}  // namespace
}  // namespace helmwise::json
