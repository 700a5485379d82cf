#pragma once

// Typed reads of one member of a decoded JSON object, shared by the readers
// of this folder. The strict reader has already refused repeated keys; here a
// listed key of the wrong type fails the record, JSON null counts as absent,
// and keys nobody asks for are skipped.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "os/result.h"

namespace helmwise::codex_account_detail {

// A string found in the wrong place is not quoted: in the login file it may
// be a token, and the message reaches the page and the log.
inline Failure wrong_type(const json::Value& found, std::string_view key, const char* expected) {
  const std::string what = found.is_string() ? "string" : json::describe_found(found);
  return failure("invalid type: " + what + ", expected " + expected + " for key `" +
                 std::string(key) + "`");
}

// The member, or nullptr when it is missing or null.
inline const json::Value* member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

inline Result<std::optional<std::string>> optional_string(const json::Value& object,
                                                          std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return wrong_type(*v, key, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

inline Result<std::optional<bool>> optional_bool(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return wrong_type(*v, key, "a boolean");
  return std::optional<bool>(v->get<bool>());
}

// A JSON integer (no fraction, no exponent) within the signed 64-bit range.
inline Result<std::optional<std::int64_t>> optional_i64(const json::Value& object,
                                                        std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v) return std::optional<std::int64_t>();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    return std::optional<std::int64_t>(v->get<std::int64_t>());
  }
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v->get<std::uint64_t>()));
  }
  return wrong_type(*v, key, "i64");
}

// A non-negative JSON integer that fits `max`.
inline Result<std::optional<std::uint64_t>> optional_unsigned(const json::Value& object,
                                                              std::string_view key,
                                                              std::uint64_t max,
                                                              const char* expected) {
  const json::Value* v = member(object, key);
  if (!v) return std::optional<std::uint64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= max) {
    return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  }
  return wrong_type(*v, key, expected);
}

inline Result<const json::Value*> optional_object(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v && !v->is_object()) return wrong_type(*v, key, "a map");
  return v;
}

}  // namespace helmwise::codex_account_detail
