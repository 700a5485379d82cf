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
// the positions of the fields it reads. A list of records that have no
// to_json_value of their own names their list: field(key, &R::items, kList).
//
// The same list reads a platform reply (read_reply), which may spell a field
// otherwise: `.reply("snake_name")` is the only name a reply is read under,
// `.alias("snake_name")` a second name it may use instead (an object that
// holds both holds the field twice and is unreadable), and
// `.reply("name", read)` a field the reply holds in a form of its own. The
// names of a reply are checked for repetition as the keys are; read_record
// reads the keys alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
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
struct ReadBy;

template <class R, class... Entries>
struct Record;

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Need need = Need::Optional;
  std::string_view reply_key{};  // read_reply's name for it; the key when empty
  std::string_view alias_key{};  // a second name a reply may use instead

  constexpr Field reply(std::string_view name) const {
    Field out = *this;
    out.reply_key = name;
    return out;
  }
  constexpr ReadBy<R, M> reply(std::string_view name,
                               std::optional<M> (*read)(const Value&)) const {
    return {reply(name), read};
  }
  constexpr Field alias(std::string_view name) const {
    Field out = *this;
    out.alias_key = name;
    return out;
  }
};

// A field whose reply value `read` turns into the member (nothing when it is
// unreadable); written as any other field, passed over by read_record.
template <class R, class M>
struct ReadBy : Field<R, M> {
  std::optional<M> (*read)(const Value&) = nullptr;
};

// A list of records written, and read from a reply, element by element by
// the records' own list; read_record passes over it.
template <class R, class E, class List>
struct Nested {
  std::string_view key;
  std::vector<E> R::*member;
  List list;
  Need need = Need::Optional;
  std::string_view reply_key{};
  std::string_view alias_key{};

  constexpr Nested reply(std::string_view name) const {
    Nested out = *this;
    out.reply_key = name;
    return out;
  }
  constexpr Nested alias(std::string_view name) const {
    Nested out = *this;
    out.alias_key = name;
    return out;
  }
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

template <class R, class E, class... Sub>
constexpr Nested<R, E, Record<E, Sub...>> field(std::string_view key, std::vector<E> R::*member,
                                                const Record<E, Sub...>& list,
                                                Need need = Need::Optional) {
  return {key, member, list, need};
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
  using record_type = R;
};
template <class R, class M>
struct record_of<Written<R, M>> {
  using record_type = R;
};
template <class R, class M>
struct record_of<ReadBy<R, M>> {
  using record_type = R;
};
template <class R, class E, class List>
struct record_of<Nested<R, E, List>> {
  using record_type = R;
};
template <class R>
struct record_of<Computed<R>> {
  using record_type = R;
};

// The names read_reply looks for an entry under: its reply name and its
// alias, or none for an entry it passes over.
template <class E>
constexpr std::array<std::string_view, 2> reply_names(const E& e) {
  if constexpr (requires { e.reply_key; }) {
    return {e.reply_key.empty() ? e.key : e.reply_key, e.alias_key};
  } else {
    return {};
  }
}
}  // namespace record_detail

template <class R, class... Entries>
struct Record {
  std::string_view name;
  std::tuple<Entries...> entries;
};

// consteval: a repeated key stops the compile here.
template <class First, class... Rest>
consteval auto record(std::string_view name, First first, Rest... rest) {
  using R = typename record_detail::record_of<First>::record_type;
  static_assert((std::is_same_v<R, typename record_detail::record_of<Rest>::record_type> && ...),
                "every entry of a field list belongs to the same record");
  const std::array<std::string_view, 1 + sizeof...(Rest)> keys{first.key, rest.key...};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) throw "a key is declared twice in a record's field list";
    }
  }
  const std::array<std::array<std::string_view, 2>, 1 + sizeof...(Rest)> reply{
      record_detail::reply_names(first), record_detail::reply_names(rest)...};
  std::array<std::string_view, 2 * (1 + sizeof...(Rest))> names{};
  std::size_t count = 0;
  for (const auto& entry : reply) {
    for (std::string_view n : entry) {
      if (n.empty()) continue;
      for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == n) throw "a reply's name is declared twice in a record's field list";
      }
      names[count++] = n;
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

template <class R, class... Entries>
Value write_list(const std::vector<R>& items, const Record<R, Entries...>& list);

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

template <class R, class E, class List>
void write_entry(Value& out, const R& r, const Nested<R, E, List>& f) {
  const std::vector<E>& m = r.*f.member;
  if (f.need == Need::OmitEmpty && m.empty()) return;
  out[std::string(f.key)] = write_list(m, f.list);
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
  constexpr auto position = read_positions<Entries...>();
  return std::array<FieldSpec, sizeof...(I)>{spec_of(std::get<position[I]>(list.entries))...};
}

template <class R, class... Entries, std::size_t... I>
R fill(const Fields& found, const Record<R, Entries...>& list, R r, std::index_sequence<I...>) {
  constexpr auto position = read_positions<Entries...>();
  ((found[I] ? take(*found[I], r.*std::get<position[I]>(list.entries).member) : void()), ...);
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

// ---- Reading a platform reply ----------------------------------------------

namespace record_detail {
// The JSON reader keeps non-negative integers unsigned and numbers beyond
// the 64-bit ranges as floats; a float is never an integer here, 1.0
// included.
inline std::optional<std::int64_t> reply_i64(const Value& v) {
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

template <class M>
bool take_reply(const Value& v, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    if (v.is_string()) {
      out = v.get<std::string>();
    } else if (!v.is_null()) {
      return false;
    }
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    auto n = reply_i64(v);
    if (!n) return false;
    out = *n;
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    if (!v.is_number_unsigned()) return false;
    out = v.get<std::uint64_t>();
  } else if constexpr (std::is_same_v<M, double>) {
    if (!v.is_number()) return false;
    out = v.get<double>();
  } else if constexpr (is_vector<M>) {
    if (!v.is_array()) return false;
    for (const Value& element : v) {
      typename M::value_type item{};
      if (!take_reply(element, item)) return false;
      out.push_back(std::move(item));
    }
  } else {
    static_assert(is_vector<M>,
                  "a reply holds text, integers, numbers and lists of them; anything else is "
                  "read by the field's own function, .reply(name, read)");
  }
  return true;
}

// The entry's value in the object, nullptr when absent; false when the
// object holds it under both names or lacks a required one.
template <class E>
bool find_reply(const Value& object, const E& e, const Value*& found) {
  const auto [name, alias] = reply_names(e);
  auto it = object.find(std::string(name));
  if (!alias.empty()) {
    auto other = object.find(std::string(alias));
    if (it != object.end() && other != object.end()) return false;
    if (it == object.end()) it = other;
  }
  found = it == object.end() ? nullptr : &*it;
  return found || e.need != Need::Required;
}

template <class R, class... Entries>
bool read_reply_into(const Value& value, const Record<R, Entries...>& list, R& out);

template <class R, class... Entries>
bool read_reply_elements(const Value& value, const Record<R, Entries...>& list,
                         std::vector<R>& out) {
  if (!value.is_array()) return false;
  for (const Value& element : value) {
    R item{};
    if (!read_reply_into(element, list, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

template <class R, class M>
bool read_reply_entry(const Value& object, R& r, const Field<R, M>& f) {
  const Value* v = nullptr;
  if (!find_reply(object, f, v)) return false;
  return !v || take_reply(*v, r.*f.member);
}

template <class R, class M>
bool read_reply_entry(const Value& object, R& r, const ReadBy<R, M>& f) {
  const Value* v = nullptr;
  if (!find_reply(object, f, v)) return false;
  if (!v) return true;
  std::optional<M> m = f.read(*v);
  if (!m) return false;
  r.*f.member = std::move(*m);
  return true;
}

template <class R, class E, class List>
bool read_reply_entry(const Value& object, R& r, const Nested<R, E, List>& f) {
  const Value* v = nullptr;
  if (!find_reply(object, f, v)) return false;
  return !v || read_reply_elements(*v, f.list, r.*f.member);
}

template <class R, class M>
bool read_reply_entry(const Value&, R&, const Written<R, M>&) {
  return true;
}

template <class R>
bool read_reply_entry(const Value&, R&, const Computed<R>&) {
  return true;
}

template <class R, class... Entries>
bool read_reply_into(const Value& value, const Record<R, Entries...>& list, R& out) {
  if (!value.is_object()) return false;
  // In declared order; the first bad value ends the reading.
  return std::apply([&](const auto&... e) { return (read_reply_entry(value, out, e) && ...); },
                    list.entries);
}
}  // namespace record_detail

// One object of a platform reply, each read field under its reply names
// (unknown keys skipped). Nothing when the value is not an object, holds a
// field under both its names, lacks a required one or holds a value its
// member cannot take: text takes a string; optional text a string, or null
// for none; std::int64_t an integer in its range; std::uint64_t a
// non-negative integer; double any number; a list an array whose every
// element its element type takes. The JSON reader has already refused a key
// repeated verbatim.
template <class R, class... Entries>
std::optional<R> read_reply(const Value& value, const Record<R, Entries...>& list) {
  R out{};
  if (!record_detail::read_reply_into(value, list, out)) return std::nullopt;
  return out;
}

// An array of such objects; one bad element spoils them all.
template <class R, class... Entries>
std::optional<std::vector<R>> read_reply_list(const Value& value,
                                              const Record<R, Entries...>& list) {
  std::vector<R> out;
  if (!record_detail::read_reply_elements(value, list, out)) return std::nullopt;
  return out;
}

}  // namespace helmwise::json
