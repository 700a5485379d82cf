#pragma once

// One field list per record, from which its JSON writer and its strict
// reader both come. The declared order is the wire order: the writer puts
// the keys in it, the reader looks for required keys in it and reads the
// array form by it. A key declared twice in a list fails the build.
//
//   constexpr auto kFields = json::record(
//       "SetupOptions",                                   // named in messages
//       json::field("gateway", &SetupOptions::gateway, json::Need::Required),
//       json::field("noAuth", &SetupOptions::noAuth));
//   Value to_json_value(const SetupOptions& r) { return json::write(r, kFields); }
//   auto r = json::read_record(value, kFields);           // Result<SetupOptions>
//
// A std::optional member is nullable: null reads as absent, none is written
// as null. A member that is a record, or a list or map of records, is written
// by that record's own to_json_value. What a list cannot say plainly (an
// enum's word, a number written as null when not finite, a value computed
// from the whole record) is a `write` function on the field, or a `computed`
// entry; the reader passes over those entries, and an array form is read by
// the positions of the fields it reads.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/strict_json.h"

namespace helmwise::json {

enum class Need {
  Required,   // the reader fails without it
  Optional,   // absent keeps the record's default; always written
  OmitEmpty,  // as Optional, but left out on output when none or empty
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Need need = Need::Optional;
};

// A member with its own output form (an enum's word, a nested record's
// list); nothing reads it back.
template <class R, class M>
struct Written {
  std::string_view key;
  M R::*member;
  Value (*write)(const M&);
  Need need = Need::Optional;
};

// A key whose value comes from the whole record; nothing reads it back. A
// `when` that says false leaves the key out.
template <class R>
struct Computed {
  std::string_view key;
  Value (*write)(const R&);
  bool (*when)(const R&) = nullptr;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Need need = Need::Optional) {
  return {key, member, need};
}

template <class R, class M>
constexpr Written<R, M> field(std::string_view key, M R::*member,
                              std::type_identity_t<Value (*)(const M&)> write,
                              Need need = Need::Optional) {
  return {key, member, write, need};
}

template <class R>
constexpr Computed<R> computed(std::string_view key,
                               std::type_identity_t<Value (*)(const R&)> write,
                               std::type_identity_t<bool (*)(const R&)> when = nullptr) {
  return {key, write, when};
}

namespace record_detail {
template <class E>
struct record_of;
template <class R, class M>
struct record_of<Field<R, M>> {
  using type = R;
};
template <class R, class M>
struct record_of<Written<R, M>> {
  using type = R;
};
template <class R>
struct record_of<Computed<R>> {
  using type = R;
};
}  // namespace record_detail

template <class R, class... Entries>
struct Record {
  std::string_view name;
  std::tuple<Entries...> entries;
};

// consteval: a repeated key stops the compile here.
template <class First, class... Rest>
consteval auto record(std::string_view name, First first, Rest... rest) {
  using R = typename record_detail::record_of<First>::type;
  static_assert((std::is_same_v<R, typename record_detail::record_of<Rest>::type> && ...),
                "every entry of a field list belongs to the same record");
  const std::array<std::string_view, 1 + sizeof...(Rest)> keys{first.key, rest.key...};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) throw "a key is declared twice in a record's field list";
    }
  }
  return Record<R, First, Rest...>{name, {first, rest...}};
}

// Every entry's key, in declared order.
template <class R, class... Entries>
constexpr std::array<std::string_view, sizeof...(Entries)> field_keys(
    const Record<R, Entries...>& list) {
  return std::apply(
      [](const auto&... e) { return std::array<std::string_view, sizeof...(Entries)>{e.key...}; },
      list.entries);
}

// ---- Writing ---------------------------------------------------------------

namespace record_detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;
template <class T>
inline constexpr bool is_string_map = false;
template <class T>
inline constexpr bool is_string_map<std::map<std::string, T>> = true;
}  // namespace record_detail

// A member's value as written: optional none as null, lists as arrays, maps
// as objects in key order, records by their own to_json_value.
template <class M>
Value member_value(const M& m) {
  using namespace record_detail;
  if constexpr (is_optional<M>) {
    return m ? member_value(*m) : Value(nullptr);
  } else if constexpr (is_vector<M>) {
    Value out = Value::array();
    for (const auto& e : m) out.push_back(member_value(e));
    return out;
  } else if constexpr (is_string_map<M>) {
    Value out = Value::object();
    for (const auto& [k, e] : m) out[k] = member_value(e);
    return out;
  } else if constexpr (requires { to_json_value(m); }) {
    return to_json_value(m);
  } else {
    static_assert(!std::is_enum_v<M>, "an enum field names its word with a `write` function");
    return Value(m);
  }
}

// For a `write` function: written as any other field, read apart by the
// record's owner (a schema version it checks first, say).
template <class M>
Value read_apart(const M& m) {
  return member_value(m);
}

namespace record_detail {
template <class M>
bool is_empty(const M& m) {
  if constexpr (is_optional<M>) {
    return !m.has_value();
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}

template <class R, class M>
void write_entry(Value& out, const R& r, const Field<R, M>& f) {
  const M& m = r.*f.member;
  if (f.need == Need::OmitEmpty && is_empty(m)) return;
  out[std::string(f.key)] = member_value(m);
}

template <class R, class M>
void write_entry(Value& out, const R& r, const Written<R, M>& f) {
  const M& m = r.*f.member;
  if (f.need == Need::OmitEmpty && is_empty(m)) return;
  out[std::string(f.key)] = f.write(m);
}

template <class R>
void write_entry(Value& out, const R& r, const Computed<R>& c) {
  if (c.when && !c.when(r)) return;
  out[std::string(c.key)] = c.write(r);
}
}  // namespace record_detail

template <class R, class... Entries>
Value write(const R& r, const Record<R, Entries...>& list) {
  Value out = Value::object();
  std::apply([&](const auto&... e) { (record_detail::write_entry(out, r, e), ...); }, list.entries);
  return out;
}

// Records that have no to_json_value of their own, each written by `list`.
template <class R, class... Entries>
Value write_list(const std::vector<R>& items, const Record<R, Entries...>& list) {
  Value out = Value::array();
  for (const R& item : items) out.push_back(write(item, list));
  return out;
}

// ---- Reading ---------------------------------------------------------------

namespace record_detail {
template <class M>
constexpr FieldKind kind_of() {
  if constexpr (std::is_same_v<M, std::string>) {
    return FieldKind::String;
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return FieldKind::NullableString;
  } else if constexpr (std::is_same_v<M, bool>) {
    return FieldKind::Bool;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return FieldKind::StringList;
  } else {
    static_assert(std::is_same_v<M, std::map<std::string, std::vector<std::string>>>,
                  "the strict reader takes strings, booleans, string lists and maps of them");
    return FieldKind::StringListMap;
  }
}

template <class R, class M>
constexpr FieldSpec spec_of(const Field<R, M>& f) {
  return {f.key, kind_of<M>(), f.need == Need::Required};
}

template <class M>
void take(const Value& v, M& out) {
  if constexpr (is_optional<M>) {
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::vector<std::string>>>) {
    for (const auto& [k, list] : v.items()) {
      auto& into = out[k];
      for (const auto& e : list) into.push_back(e.template get<std::string>());
    }
  } else if constexpr (is_vector<M>) {
    for (const auto& e : v) out.push_back(e.get<std::string>());
  } else {
    out = v.template get<M>();
  }
}

// The positions, in the list, of the entries the reader fills.
template <class E>
inline constexpr bool is_read = false;
template <class R, class M>
inline constexpr bool is_read<Field<R, M>> = true;

template <class... Entries>
constexpr auto read_positions() {
  constexpr std::array<bool, sizeof...(Entries)> read{is_read<Entries>...};
  std::array<std::size_t, (std::size_t{is_read<Entries>} + ... + 0)> out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i]) out[n++] = i;
  }
  return out;
}

template <class R, class... Entries, std::size_t... I>
constexpr auto specs_at(const Record<R, Entries...>& list, std::index_sequence<I...>) {
  constexpr auto at = read_positions<Entries...>();
  return std::array<FieldSpec, sizeof...(I)>{spec_of(std::get<at[I]>(list.entries))...};
}

template <class R, class... Entries, std::size_t... I>
R fill(const Fields& found, const Record<R, Entries...>& list, R r, std::index_sequence<I...>) {
  constexpr auto at = read_positions<Entries...>();
  ((found[I] ? take(*found[I], r.*std::get<at[I]>(list.entries).member) : void()), ...);
  return r;
}

template <class... Entries>
using read_sequence = std::make_index_sequence<read_positions<Entries...>().size()>;
}  // namespace record_detail

// The list's read fields as the strict reader's table, in declared order.
template <class R, class... Entries>
constexpr auto specs(const Record<R, Entries...>& list) {
  return record_detail::specs_at(list, record_detail::read_sequence<Entries...>{});
}

// A top-level record read by read_document (with Duplicates::Keep); absent
// fields keep what `defaults` holds.
template <class R, class... Entries>
Result<R> read_record(const Document& doc, const Record<R, Entries...>& list, R defaults = {}) {
  const auto table = specs(list);
  auto found = decode_document_record(doc, list.name, table);
  if (!found) return std::move(found).take_failure();
  return record_detail::fill(*found, list, std::move(defaults),
                             record_detail::read_sequence<Entries...>{});
}

// A record received in memory; see decode_value_record.
template <class R, class... Entries>
Result<R> read_record(const Value& value, const Record<R, Entries...>& list, R defaults = {}) {
  const auto table = specs(list);
  auto found = decode_value_record(value, list.name, table);
  if (!found) return std::move(found).take_failure();
  return record_detail::fill(*found, list, std::move(defaults),
                             record_detail::read_sequence<Entries...>{});
}

}  // namespace helmwise::json
