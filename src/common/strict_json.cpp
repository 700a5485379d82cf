/*
 * Parses JSON text strictly and decodes records from the result against a table of fields. A
 * recursive descent parser fills a Document with the value, the top-level members in order and the
 * end position. The decoders then match members or array elements to the fields and return
 * pointers into that value, so the value must outlive the Fields and stay unchanged. Parsing stops
 * at the first fault, and its position is added to the message.
 */
#include "common/strict_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "common/hex.h"
#include "common/utf8.h"

namespace helmwise::json {
namespace {

struct ParseFault {
  std::string message;
  Position pos;
};

// One pass over the text with a shared cursor. Each parse method starts on the first character of
// its item and, on success, leaves the cursor just after it. A false return means fault is set and
// must be passed straight up. The text, options and document are borrowed and must outlive the
// parser.
class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& options, Document& doc)
      : s_(text), opt_(options), doc_(doc) {}

  bool run() {
    if (s_.size() >= 3 && std::memcmp(s_.data(), "\xEF\xBB\xBF", 3) == 0) {
      return fail("byte-order mark is not allowed");
    }
    skip_ws();
    if (!parse_value(doc_.value, 0)) return false;
    // Taken before the trailing white space is skipped, so messages about the whole value point at
    // its last character.
    doc_.end = pos();
    skip_ws();
    if (i_ != s_.size()) return fail("trailing characters");
    return true;
  }

  ParseFault fault;

 private:
  Position pos() const { return {line_, col_}; }

  // Records the cursor as it stands. Callers that step over the offending character first make the
  // column include it; at the end of the text there is nothing to step over.
  bool fail(std::string message) {
    fault = {std::move(message), pos()};
    return false;
  }

  // Needs i_ to be inside the text, so callers test the bound first. The column is the number of
  // characters consumed on the line, which is why a newline sets it to 0.
  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++i_;
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }

  // Does not look past the word: "truex" matches here, and the x is then refused by whoever
  // called, at top level as trailing characters.
  bool literal(std::string_view word, Value v, Value& out) {
    for (char c : word) {
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (s_[i_] != c) return fail("expected ident");
      advance();
    }
    out = std::move(v);
    return true;
  }

  bool parse_value(Value& out, std::size_t depth) {
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    char c = s_[i_];
    switch (c) {
      case '{':
        // Only objects and arrays raise the depth; the top-level one has depth 1.
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't':
        return literal("true", true, out);
      case 'f':
        return literal("false", false, out);
      case 'n':
        return literal("null", nullptr, out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        advance();
        return fail("expected value");
    }
  }

  bool parse_object(Value& out, std::size_t depth) {
    // Bounds the recursion, and so the stack, on hostile nesting. With the default of 128, the
    // 128th nested container is accepted and the 129th fails.
    if (depth > opt_.max_depth) return fail("recursion limit exceeded");
    advance();  // '{'
    out = Value::object();
    // Reaches the vector beneath the ordered map, so that members can be appended without the
    // search for an equal key that the map's own insertion makes. The seen set takes over that
    // duty.
    auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
    std::unordered_set<std::string> seen;
    skip_ws();
    // The empty object is handled only here. After a comma the loop demands a key, so {"a":1,}
    // fails on the brace.
    if (i_ < s_.size() && s_[i_] == '}') {
      advance();
      return true;
    }
    for (;;) {
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] != '"') {
        advance();
        return fail("key must be a string");
      }
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] != ':') {
        advance();
        return fail("expected `:`");
      }
      advance();
      skip_ws();
      Value member;
      if (!parse_value(member, depth)) return false;
      // The ordered object looks keys up linearly; a set of its own keeps a
      // reply with many keys linear to read.
      bool repeated = !seen.insert(key).second;
      // Tested once the member's value has been parsed, so the position is just after the second
      // value. With Keep, a repeated member's value must still be well formed.
      if (repeated && opt_.duplicates == Duplicates::Refuse) {
        return fail("duplicate key `" + key + "`");
      }
      // Depth 1 is the top-level object alone. The key is copied here because the next line moves
      // it away.
      if (depth == 1) doc_.top_members.push_back({key, pos()});
      if (!repeated) members.emplace_back(std::move(key), std::move(member));
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[i_] == ',') {
        advance();
        skip_ws();
        continue;
      }
      if (s_[i_] == '}') {
        advance();
        return true;
      }
      advance();
      return fail("expected `,` or `}`");
    }
  }

  bool parse_array(Value& out, std::size_t depth) {
    if (depth > opt_.max_depth) return fail("recursion limit exceeded");
    advance();  // '['
    out = Value::array();
    skip_ws();
    // As with objects, an empty array is accepted only here; in [1,] the bracket reaches
    // parse_value and fails as "expected value".
    if (i_ < s_.size() && s_[i_] == ']') {
      advance();
      return true;
    }
    for (;;) {
      Value element;
      if (!parse_value(element, depth)) return false;
      out.push_back(std::move(element));
      skip_ws();
      if (i_ >= s_.size()) return fail("EOF while parsing a list");
      if (s_[i_] == ',') {
        advance();
        skip_ws();
        continue;
      }
      if (s_[i_] == ']') {
        advance();
        return true;
      }
      advance();
      return fail("expected `,` or `]`");
    }
  }

  // Reads exactly four digits, high digit first: "00e9" builds 0, 0, 14, then 14 * 16 + 9 = 233.
  bool hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      const int d = hex_digit_value(s_[i_]);
      if (d < 0) {
        advance();
        return fail("invalid escape");
      }
      out = out * 16 + static_cast<uint32_t>(d);
      advance();
    }
    return true;
  }

  bool parse_string(std::string& out) {
    advance();  // opening quote
    // Plain characters are not copied one at a time. run_start marks the first byte not yet in
    // out, and the run is appended when a quote or a backslash ends it.
    std::size_t run_start = i_;
    for (;;) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.substr(run_start, i_ - run_start));
        advance();
        return true;
      }
      if (c < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        out.append(s_.substr(run_start, i_ - run_start));
        advance();
        if (!parse_escape(out)) return false;
        // The escape has already added its decoded text, so the next run starts after it;
        // otherwise the raw escape would be copied too.
        run_start = i_;
        continue;
      }
      if (c >= 0x80) {
        // Validate one multi-byte character in place.
        std::size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : 2;
        // A stray continuation byte (0x80 to 0xBF) is given length 2 above and fails the validity
        // check here. The bound is tested first, so a character cut off by the end of the text
        // fails as well.
        if (i_ + len > s_.size() || !is_valid_utf8(s_.substr(i_, len))) {
          return fail("invalid UTF-8 in string");
        }
        // Moves past the whole character but counts one column, which advance() would not do for
        // several bytes.
        i_ += len;
        ++col_;
        continue;
      }
      advance();
    }
  }

  bool parse_escape(std::string& out) {
    if (i_ >= s_.size()) return fail("EOF while parsing a string");
    char e = s_[i_];
    advance();
    switch (e) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u': {
        uint32_t cp;
        if (!hex4(cp)) return false;
        // A low half may only follow a high half, so meeting one first is an error.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            return fail("lone leading surrogate in hex escape");
          }
          advance();
          advance();
          uint32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
      }
      default:
        return fail("invalid escape");
    }
  }

  // Walks the JSON number grammar first and converts afterwards, because from_chars alone would
  // accept forms that JSON forbids, such as leading zeros.
  bool parse_number(Value& out) {
    std::size_t start = i_;
    bool is_float = false;
    if (s_[i_] == '-') advance();
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    // A leading zero ends the integer part. In "01" the number is 0, and the 1 is left for the
    // caller to refuse.
    if (s_[i_] == '0') {
      advance();
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
    } else {
      advance();
      return fail("invalid number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      advance();
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return fail("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      advance();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return fail("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
    }
    std::string_view text = s_.substr(start, i_ - start);
    const char* b = text.data();
    const char* e = text.data() + text.size();
    // Integers keep their exact value: unsigned without a minus sign, signed with one. One too
    // large for 64 bits falls through to double, so 18446744073709551616 is read as a float and
    // not refused.
    if (!is_float) {
      if (text[0] == '-') {
        int64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          out = v;
          return true;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          out = v;
          return true;
        }
      }
    }
    double d;
    auto r = std::from_chars(b, e, d);
    // A magnitude beyond double, such as 1e400, fails here and does not become infinity.
    if (r.ec != std::errc() || r.ptr != e) return fail("number out of range");
    out = d;
    return true;
  }

  std::string_view s_;
  const ReadOptions& opt_;
  Document& doc_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 0;
};

std::string invalid_type(const Value& found, const char* expected) {
  return "invalid type: " + describe_found(found) + ", expected " + expected;
}

// Empty when the value fits the field, else the reason.
std::string check_kind(const Value& v, FieldKind kind) {
  switch (kind) {
    case FieldKind::String:
      return v.is_string() ? "" : invalid_type(v, "a string");
    case FieldKind::NullableString:
      return (v.is_string() || v.is_null()) ? "" : invalid_type(v, "a string");
    case FieldKind::Bool:
      return v.is_boolean() ? "" : invalid_type(v, "a boolean");
    case FieldKind::StringList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const auto& e : v) {
        if (!e.is_string()) return invalid_type(e, "a string");
      }
      return "";
    case FieldKind::StringListMap:
      if (!v.is_object()) return invalid_type(v, "a map");
      for (const auto& [k, list] : v.items()) {
        if (!list.is_array()) return invalid_type(list, "a sequence");
        for (const auto& e : list) {
          if (!e.is_string()) return invalid_type(e, "a string");
        }
      }
      return "";
  }
  return "";
}

// Makes a null in a nullable field look the same as an absent one to users of Fields.
const Value* present(const Value& v, FieldKind kind) {
  return (kind == FieldKind::NullableString && v.is_null()) ? nullptr : &v;
}

// Goes by seen and not by the pointers in out: a required nullable field given as null has a null
// pointer but was present, so it passes. The first gap in declared order is the one reported.
Result<Fields> missing_required(const Fields& out, std::span<const FieldSpec> fields,
                                const std::vector<bool>& seen, const std::string& suffix) {
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].required && !seen[k]) {
      return failure("missing field `" + std::string(fields[k].key) + "`" + suffix);
    }
  }
  return out;
}

int field_index(std::span<const FieldSpec> fields, std::string_view key) {
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].key == key) return static_cast<int>(k);
  }
  return -1;
}

// Elements match fields by position, so the order of the field table is part of the format.
// Optional fields at the end may be left off. Element types are checked before a short length is
// reported.
Result<Fields> decode_array(const Value& arr, std::string_view record,
                            std::span<const FieldSpec> fields, const std::string& suffix) {
  Fields out(fields.size(), nullptr);
  std::size_t n = arr.size();
  if (n > fields.size()) {
    return failure("invalid length " + std::to_string(n) + ", expected fewer elements in array" +
                   suffix);
  }
  std::size_t last_required = 0;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    // Ends as the shortest length allowed. If only the first and third of four fields are required
    // it is 3, so arrays of 3 or 4 elements pass.
    if (fields[k].required) last_required = k + 1;
  }
  for (std::size_t k = 0; k < n; ++k) {
    std::string why = check_kind(arr[k], fields[k].kind);
    if (!why.empty()) return failure(why + suffix);
    out[k] = present(arr[k], fields[k].kind);
  }
  if (n < last_required) {
    return failure("invalid length " + std::to_string(n) + ", expected struct " +
                   std::string(record) + " with " + std::to_string(fields.size()) + " elements" +
                   suffix);
  }
  return out;
}

}  // namespace

std::string at(Position pos) {
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

Result<Document> read_document(std::string_view text, const ReadOptions& options) {
  Document doc;
  Parser parser(text, options, doc);
  if (!parser.run()) return failure(parser.fault.message + at(parser.fault.pos));
  return doc;
}

// For callers that need only the value; member positions are dropped with the document.
Result<Value> parse(std::string_view text, const ReadOptions& options) {
  auto doc = read_document(text, options);
  if (!doc) return std::move(doc).take_failure();
  return std::move(doc->value);
}

std::string describe_found(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Value::value_t::string:
      // The replace handler matters because a value built in memory may hold bytes that are not
      // UTF-8, and the default handler would throw while the message is being made.
      return "string " + v.dump(-1, ' ', false, Value::error_handler_t::replace);
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Walks top_members and not the object itself, since only that list shows repetitions and
// positions. An array has no member positions, so its messages use the end of the document.
Result<Fields> decode_document_record(const Document& doc, std::string_view record,
                                      std::span<const FieldSpec> fields) {
  const Value& v = doc.value;
  if (v.is_array()) return decode_array(v, record, fields, at(doc.end));
  if (!v.is_object()) {
    return failure("invalid type: " + describe_found(v) + ", expected struct " +
                   std::string(record) + at(doc.end));
  }
  Fields out(fields.size(), nullptr);
  std::vector<bool> seen(fields.size(), false);
  for (const Member& m : doc.top_members) {
    int k = field_index(fields, m.key);
    if (k < 0) continue;
    // Reached only for documents read with Duplicates::Keep, as Refuse has already failed in the
    // parser. Repeated unknown keys are skipped above.
    if (seen[k]) return failure("duplicate field `" + m.key + "`" + at(m.value_end));
    seen[k] = true;
    // The object keeps the first value of a repeated key, and a repeated
    // known key has failed above, so this is the member's own value.
    const Value& member = v.at(m.key);
    std::string why = check_kind(member, fields[k].kind);
    if (!why.empty()) return failure(why + at(m.value_end));
    out[k] = present(member, fields[k].kind);
  }
  return missing_required(out, fields, seen, at(doc.end));
}

Result<Fields> decode_value_record(const Value& value, std::string_view record,
                                   std::span<const FieldSpec> fields) {
  if (value.is_array()) return decode_array(value, record, fields, "");
  if (!value.is_object()) {
    return failure("invalid type: " + describe_found(value) + ", expected struct " +
                   std::string(record));
  }
  // Members in ascending byte order of their keys, as an in-memory map
  // yields them.
  std::vector<std::string_view> keys;
  for (const auto& [k, _] : value.items()) keys.emplace_back(k);
  // Fixes which fault is reported when several members are wrong: with bad types in both "b" and
  // "a", the message is about "a", whatever the insertion order.
  std::sort(keys.begin(), keys.end());
  Fields out(fields.size(), nullptr);
  std::vector<bool> seen(fields.size(), false);
  for (std::string_view key : keys) {
    int k = field_index(fields, key);
    if (k < 0) continue;
    const Value& member = value.at(std::string(key));
    std::string why = check_kind(member, fields[k].kind);
    if (!why.empty()) return failure(why);
    seen[k] = true;
    out[k] = present(member, fields[k].kind);
  }
  return missing_required(out, fields, seen, "");
}

}  // namespace helmwise::json
