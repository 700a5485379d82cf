#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/result.h"

namespace helmwise::json {

using Value = nlohmann::ordered_json;

// The value, or null when there is none: how records write a field that may
// be absent. A record type is written by its own to_json_value.
template <class T>
Value or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (requires { to_json_value(*value); }) {
    return to_json_value(*value);
  } else {
    return Value(*value);
  }
}

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// " at line L column C", the suffix every reader message carries.
std::string at(Position pos);

enum class Duplicates {
  Refuse,  // a key repeated in any object fails the parse
  Keep,    // the first value wins; the repetition is listed in top_members
};

struct ReadOptions {
  Duplicates duplicates = Duplicates::Refuse;
  std::size_t max_depth = 128;
};

// One member of the top-level object in document order, repetitions
// included, with the position just after its value.
struct Member {
  std::string key;
  Position value_end;
};

// A move assignment destroys the value it replaces, and the JSON library
// destroys nested values through a stack it allocates: only running out of
// memory could throw there, which ends the program either way.
struct Document {  // NOLINT(bugprone-exception-escape)
  Value value;
  std::vector<Member> top_members;
  Position end;  // just after the top-level value
};

// The strict reader for every outside document: RFC 8259 only, valid UTF-8,
// no byte-order mark, a depth limit, nothing but white space after the value.
// Messages name the fault and its line and column.
Result<Document> read_document(std::string_view text, const ReadOptions& options = {});
Result<Value> parse(std::string_view text, const ReadOptions& options = {});

// ---- Typed records -------------------------------------------------------
//
// Records are decoded from an object by name or from an array by position,
// with the messages the command layer and the state readers share.

enum class FieldKind {
  String,          // a JSON string
  NullableString,  // a string, or null meaning absent
  Bool,            // true or false
  StringList,      // an array of strings
  StringListMap,   // an object whose values are arrays of strings
};

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  bool required;
};

// Per field, the value found, or nullptr when absent (or null for a
// nullable field).
using Fields = std::vector<const Value*>;

// "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map".
std::string describe_found(const Value& v);

// Decodes a top-level record read by read_document (with Duplicates::Keep):
// an object's members in document order, a known key given twice refused,
// unknown keys skipped, then required fields looked for in declared order;
// an array by position. Messages carry the position.
Result<Fields> decode_document_record(const Document& doc, std::string_view record,
                                      std::span<const FieldSpec> fields);

// Decodes a value received in memory (no positions): an object by name in
// ascending key order, an array by position. `record` names the struct in the
// messages ("SetupOptions").
Result<Fields> decode_value_record(const Value& value, std::string_view record,
                                   std::span<const FieldSpec> fields);

}  // namespace helmwise::json
