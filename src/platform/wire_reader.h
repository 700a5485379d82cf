#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/strict_json.h"

namespace helmwise {

// Reads the fields of one object of a platform reply; the first bad value
// marks the whole reply unreadable. A field may be accepted under a second
// name (`alias`); an object that holds both names holds the field twice and
// is unreadable. The strict reader has already refused a key repeated
// verbatim and anything after the document.
class WireReader {
 public:
  explicit WireReader(const json::Value& value) : value_(value), ok_(value.is_object()) {}

  bool ok() const { return ok_; }

  // The record once every field has been read, or nothing.
  template <class T>
  std::optional<T> finish(T out) const {
    if (!ok_) return std::nullopt;
    return out;
  }

  void text(const char* key, std::string& out, const char* alias = nullptr) {
    if (const json::Value* v = find(key, alias)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        ok_ = false;
      }
    }
  }

  void required_text(const char* key, std::string& out) {
    if (ok_ && !value_.contains(key)) ok_ = false;
    text(key, out);
  }

  // Absent and null both mean none.
  void nullable_text(const char* key, std::optional<std::string>& out) {
    if (const json::Value* v = find(key, nullptr)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else if (!v->is_null()) {
        ok_ = false;
      }
    }
  }

  // The reader keeps non-negative integers unsigned and numbers beyond the
  // 64-bit ranges as floats; a float is never an integer here, 1.0 included.
  void i64(const char* key, std::int64_t& out, const char* alias = nullptr) {
    if (const json::Value* v = find(key, alias)) {
      if (auto n = as_i64(*v)) {
        out = *n;
      } else {
        ok_ = false;
      }
    }
  }

  void u64(const char* key, std::uint64_t& out) {
    if (const json::Value* v = find(key, nullptr)) {
      if (v->is_number_unsigned()) {
        out = v->get<std::uint64_t>();
      } else {
        ok_ = false;
      }
    }
  }

  void f64(const char* key, double& out) {
    if (const json::Value* v = find(key, nullptr)) {
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        ok_ = false;
      }
    }
  }

  template <class T, class Decode>
  void list(const char* key, std::vector<T>& out, Decode decode, const char* alias = nullptr) {
    const json::Value* v = find(key, alias);
    if (!v) return;
    if (!v->is_array()) {
      ok_ = false;
      return;
    }
    for (const json::Value& element : *v) {
      std::optional<T> item = decode(element);
      if (!item) {
        ok_ = false;
        return;
      }
      out.push_back(std::move(*item));
    }
  }

  static std::optional<std::int64_t> as_i64(const json::Value& v) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
  }

 private:
  const json::Value* find(const char* key, const char* alias) {
    if (!ok_) return nullptr;
    auto it = value_.find(key);
    if (alias) {
      auto other = value_.find(alias);
      if (it != value_.end() && other != value_.end()) {
        ok_ = false;
        return nullptr;
      }
      if (it == value_.end()) it = other;
    }
    return it == value_.end() ? nullptr : &*it;
  }

  const json::Value& value_;
  bool ok_;
};

}  // namespace helmwise
