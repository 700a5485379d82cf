#include "setup/toml_edit.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "common/hex.h"
#include "common/utf8.h"

namespace helmwise::toml_edit {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool starts_with(const Path& path, const Path& prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

bool is_header(StatementKind kind) {
  return kind == StatementKind::Table || kind == StatementKind::ArrayTable;
}

// " at line 3 column 7", as the parser's messages end.
std::string position_text(std::string_view s, std::size_t offset) {
  return " at " + line_and_column(s, offset);
}

// The byte offset of toml++'s line and column (both from 1, the column in
// characters), or nothing past the last line.
std::optional<std::size_t> offset_of(std::string_view s, std::size_t line, std::size_t column) {
  std::size_t k = s.substr(0, 3) == kByteOrderMark ? 3 : 0;
  for (std::size_t l = 1; l < line; ++l) {
    k = s.find('\n', k);
    if (k == std::string_view::npos) return std::nullopt;
    ++k;
  }
  for (std::size_t c = 1; c < column; ++c) {
    if (k >= s.size() || s[k] == '\n') return k;  // toml++ may point past the line's end
    k += std::max<std::size_t>(1, utf8_sequence_length(s, k));
  }
  return k;
}

// A key as the document spells it, and where its definition starts.
struct KeySite {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t at = 0;
};

// Reads a document by TOML 1.1's grammar. It records the statement
// structure (keys decoded, so that quoted and bare spellings of a name
// compare equal) and refuses whatever is not well-formed, so that the
// parser behind it only ever meets syntactically valid text: toml++ 3.3
// asserts, and built without assertions assumes, things about its input
// that malformed text breaks ("[!]", "a = [}]"). What the grammar alone
// cannot tell (a key defined twice, a date out of range) is left to toml++.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  // The key whose definition toml++ refused at `offset` (a key given twice,
  // a table defined twice): a second, silent run over the well-formed text.
  std::optional<KeySite> key_refused_at(std::size_t offset) {
    looking_for_ = offset;
    (void)run(false);
    return found_;
  }

  // Where a character beyond ASCII directly follows the blanks and line
  // breaks that a line-ending backslash joins away (see
  // shield_for_toml_plus_plus).
  const std::vector<std::size_t>& shielded() const { return shielded_; }

  // With `record` false only the grammar is checked and no statement is
  // kept, for callers that have no use for them.
  Result<std::vector<Statement>> run(bool record = true) {
    std::vector<Statement> out;
    Path table;
    // A byte-order mark may open the document; it belongs to the first line.
    if (s_.substr(0, 3) == kByteOrderMark) i_ = 3;
    for (bool first = true; i_ < s_.size(); first = false) {
      Statement st;
      st.begin = first ? 0 : i_;
      skip_blanks();
      if (at_end() || at_line_break()) {
        st.kind = StatementKind::Blank;
        if (auto end = line_break(); !end) return std::move(end).take_failure();
      } else if (s_[i_] == '#') {
        st.kind = StatementKind::Comment;
        if (auto end = line_end(); !end) return std::move(end).take_failure();
      } else if (s_[i_] == '[') {
        const std::size_t header_at = i_;
        bool array = looking_at("[[");
        i_ += array ? 2 : 1;
        skip_blanks();
        const std::size_t key_at = i_;
        auto key = dotted_key(0);
        if (!key) return std::move(key).take_failure();
        const std::size_t key_end = i_;
        skip_blanks();
        if (!take(array ? "]]" : "]")) return fail(array ? "expected ']]'" : "expected ']'");
        if (auto depth = enter_header(*key, array, header_at); !depth) {
          return std::move(depth).take_failure();
        }
        // toml++ names a header's fault on its line, at its start or end.
        if (looking_for_ && !found_ && *looking_for_ >= st.begin &&
            *looking_for_ <= s_.find('\n', i_)) {
          found_ = KeySite{key_at, key_end, header_at};
        }
        if (auto end = line_end(); !end) return std::move(end).take_failure();
        st.kind = array ? StatementKind::ArrayTable : StatementKind::Table;
        st.key = std::move(*key);
        if (record) table = st.key;
      } else {
        st.kind = StatementKind::KeyValue;
        st.key_begin = i_;
        auto key = key_value(header_depth_);
        if (!key) return std::move(key).take_failure();
        st.value_end = i_;
        if (auto end = line_end(); !end) return std::move(end).take_failure();
        st.key = std::move(*key);
        if (record) st.table = table;
      }
      st.end = i_;
      if (record) out.push_back(std::move(st));
    }
    return out;
  }

 private:
  Failure fail(std::string_view what) const {
    return failure(std::string(what) + position_text(s_, i_));
  }
  Failure fail_depth() const {
    return fail("tables, arrays and dotted keys nested deeper than " + std::to_string(kMaxNesting) +
                " levels");
  }

  // The depth of the table a header opens: one for each part, and one more
  // for the table inside each array of tables on the way and inside its own.
  Status enter_header(const Path& key, bool array, std::size_t header_at) {
    std::size_t depth = key.size() + (array ? 1 : 0);
    std::size_t node = 0;
    for (std::size_t k = 0; k < key.size(); ++k) {
      auto it = header_paths_.find({node, key[k]});
      if (it == header_paths_.end()) {
        if (!array) break;
        it = header_paths_.emplace(std::pair{node, key[k]}, is_array_of_tables_.size()).first;
        is_array_of_tables_.push_back(false);
      }
      node = it->second;
      if (k + 1 < key.size() && is_array_of_tables_[node]) ++depth;
    }
    if (array) is_array_of_tables_[node] = true;
    if (depth > kMaxNesting) {
      i_ = header_at;
      return fail_depth();
    }
    header_depth_ = depth;
    return {};
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  bool looking_at(std::string_view t) const { return s_.substr(i_, t.size()) == t; }
  bool take(std::string_view t) {
    if (!looking_at(t)) return false;
    i_ += t.size();
    return true;
  }
  bool at_line_break() const { return looking_at("\n") || looking_at("\r\n"); }
  void skip_blanks() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  static bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }
  static bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
  }

  Status line_break() {
    if (at_end() || take("\n") || take("\r\n")) return {};
    return fail("expected the end of the line");
  }
  // "#" up to the end of the line; no control characters but tab.
  Status comment() {
    ++i_;
    while (!at_end() && !at_line_break()) {
      if (is_control(static_cast<unsigned char>(s_[i_])))
        return fail("control character in a comment");
      ++i_;
    }
    return {};
  }
  // After a header or a value: blanks, an optional comment, the line break.
  Status line_end() {
    skip_blanks();
    if (peek() == '#') {
      if (auto c = comment(); !c) return c;
    }
    return line_break();
  }
  // Blanks, line breaks and comments, as arrays and inline tables allow
  // between their values.
  Status skip_array_space() {
    for (;;) {
      skip_blanks();
      if (peek() == '#') {
        if (auto c = comment(); !c) return c;
      } else if (!take("\n") && !take("\r\n")) {
        return {};
      }
    }
  }

  // A key whose first part lies `depth` levels down, each part one level
  // more. `part_ends` receives where each part ends, when given.
  Result<Path> dotted_key(std::size_t depth, std::vector<std::size_t>* part_ends = nullptr) {
    Path parts;
    for (;;) {
      if (depth + parts.size() + 1 > kMaxNesting) return fail_depth();
      auto part = simple_key();
      if (!part) return std::move(part).take_failure();
      parts.push_back(std::move(*part));
      if (part_ends) part_ends->push_back(i_);
      std::size_t mark = i_;
      skip_blanks();
      if (!take(".")) {
        i_ = mark;
        return parts;
      }
      skip_blanks();
    }
  }

  Result<std::string> simple_key() {
    if (looking_at("\"\"\"") || looking_at("'''"))
      return fail("a key cannot be a multi-line string");
    if (peek() == '"' || peek() == '\'') {
      std::string key;
      if (auto st = single_line_string(&key); !st) return std::move(st).take_failure();
      return key;
    }
    std::size_t start = i_;
    while (!at_end() && is_bare(s_[i_])) ++i_;
    if (i_ == start) return fail("expected a bare key or a quoted key");
    return std::string(s_.substr(start, i_ - start));
  }

  // key blanks "=" blanks value, in a table `depth` levels down.
  Result<Path> key_value(std::size_t depth) {
    const std::size_t key_at = i_;
    std::vector<std::size_t> part_ends;
    auto key = dotted_key(depth, looking_for_ ? &part_ends : nullptr);
    if (!key) return key;
    skip_blanks();
    if (!take("=")) return fail("expected '='");
    skip_blanks();
    if (looking_for_ && !found_) {
      // toml++ points at the value of a key given twice, or at the part of a
      // dotted key that names something defined before.
      if (*looking_for_ == i_) found_ = KeySite{key_at, part_ends.back(), key_at};
      for (std::size_t k = 0; k + 1 < part_ends.size() && !found_; ++k) {
        const std::size_t part_at = k == 0 ? key_at : next_part(part_ends[k - 1]);
        if (*looking_for_ == part_at) found_ = KeySite{key_at, part_ends[k], key_at};
      }
    }
    if (auto v = value(depth + key->size()); !v) return std::move(v).take_failure();
    return key;
  }

  // Where the part after the one that ends at `end` starts: past the blanks
  // and the dot between them.
  std::size_t next_part(std::size_t end) const {
    while (end < s_.size() && (s_[end] == ' ' || s_[end] == '\t' || s_[end] == '.')) ++end;
    return end;
  }

  // The value of a key `depth` levels down: an array's elements lie one
  // level further, the keys of an inline table count their own parts.
  Status value(std::size_t depth) {
    char c = peek();
    if (c == '"' || c == '\'') {
      if (looking_at("\"\"\"") || looking_at("'''")) return multi_line_string();
      return single_line_string(nullptr);
    }
    if (c == '[') {
      if (depth + 1 > kMaxNesting) return fail_depth();
      return array(depth + 1);
    }
    if (c == '{') return inline_table(depth);
    return scalar();
  }

  // One escape after the backslash of a basic string; appends it to `out`.
  Status escape(std::string* out) {
    char e = peek();
    const char* simple = nullptr;
    switch (e) {
      case 'b':
        simple = "\b";
        break;
      case 't':
        simple = "\t";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'r':
        simple = "\r";
        break;
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      case 'e':
        simple = "\x1B";
        break;
      default:
        break;
    }
    if (simple) {
      ++i_;
      if (out) out->append(simple);
      return {};
    }
    if (e != 'x' && e != 'u' && e != 'U') return fail("invalid escape sequence");
    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
    std::uint32_t cp = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      int d = hex_digit_value(peek(k));
      if (d < 0) return fail("invalid unicode escape");
      cp = cp * 16 + static_cast<std::uint32_t>(d);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("invalid unicode escape");
    i_ += digits + 1;
    if (out) append_utf8(*out, cp);
    return {};
  }

  // A basic or literal string on one line; decoded into `out` when given.
  Status single_line_string(std::string* out) {
    const char q = s_[i_++];
    for (;;) {
      if (at_end() || at_line_break()) return fail("unterminated string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == static_cast<unsigned char>(q)) {
        ++i_;
        return {};
      }
      if (is_control(c)) return fail("control character in a string");
      ++i_;
      if (q == '"' && c == '\\') {
        if (auto e = escape(out); !e) return e;
      } else if (out) {
        out->push_back(static_cast<char>(c));
      }
    }
  }

  Status multi_line_string() {
    const char q = s_[i_];
    i_ += 3;
    for (;;) {
      if (at_end()) return fail("unterminated multi-line string");
      if (s_[i_] == q && looking_at(q == '"' ? "\"\"\"" : "'''")) {
        i_ += 3;
        // Up to two more quotes belong to the content.
        for (int extra = 0; extra < 2 && peek() == q; ++extra) ++i_;
        return {};
      }
      if (take("\n") || take("\r\n")) continue;
      auto c = static_cast<unsigned char>(s_[i_]);
      if (is_control(c)) return fail("control character in a string");
      ++i_;
      if (q == '"' && c == '\\') {
        // A backslash ending the line joins it with the next text.
        std::size_t mark = i_;
        skip_blanks();
        if (at_line_break()) {
          while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || at_line_break())) {
            if (!take("\r\n")) ++i_;
          }
          if (!at_end() && static_cast<unsigned char>(s_[i_]) >= 0x80) shielded_.push_back(i_);
          continue;
        }
        i_ = mark;
        if (auto e = escape(nullptr); !e) return e;
      }
    }
  }

  Status array(std::size_t depth) {
    ++i_;
    for (;;) {
      if (auto sp = skip_array_space(); !sp) return sp;
      if (take("]")) return {};
      if (auto v = value(depth); !v) return v;
      if (auto sp = skip_array_space(); !sp) return sp;
      if (take("]")) return {};
      if (!take(",")) return fail("expected ',' or ']'");
    }
  }

  // "{", key-values separated by commas, "}"; line breaks and comments may
  // stand around the key-values and one comma may follow the last of them.
  Status inline_table(std::size_t depth) {
    ++i_;
    if (auto sp = skip_array_space(); !sp) return sp;
    if (take("}")) return {};
    for (;;) {
      if (auto kv = key_value(depth); !kv) return std::move(kv).take_failure();
      if (auto sp = skip_array_space(); !sp) return sp;
      if (take("}")) return {};
      if (!take(",")) return fail("expected ',' or '}'");
      if (auto sp = skip_array_space(); !sp) return sp;
      if (take("}")) return {};
    }
  }

  // Booleans, numbers and dates: the token must match one of their forms.
  Status scalar() {
    std::size_t start = i_;
    auto token_char = [](char c) { return is_bare(c) || c == '+' || c == '.' || c == ':'; };
    while (!at_end() && token_char(s_[i_])) ++i_;
    std::string_view token = s_.substr(start, i_ - start);
    // A date and a time may be separated by one blank.
    if (is_local_date(token) && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) &&
        peek(3) == ':') {
      ++i_;
      while (!at_end() && token_char(s_[i_])) ++i_;
      token = s_.substr(start, i_ - start);
    }
    if (token.empty()) return fail("expected a value");
    if (token == "true" || token == "false" || is_number(token) || is_date_time(token)) return {};
    i_ = start;
    return fail("invalid value");
  }

  // digits with single underscores between them, all of `digit`.
  template <class Digit>
  static bool is_digit_run(std::string_view t, Digit digit) {
    if (t.empty() || !digit(t.front()) || !digit(t.back())) return false;
    for (std::size_t k = 0; k < t.size(); ++k) {
      if (t[k] == '_') {
        if (!digit(t[k + 1]) || !digit(t[k - 1])) return false;
      } else if (!digit(t[k])) {
        return false;
      }
    }
    return true;
  }
  static bool is_decimal_run(std::string_view t) { return is_digit_run(t, is_digit); }
  // No leading zero, as integers and the integer part of floats require.
  static bool is_decimal_integer(std::string_view t) {
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    return is_decimal_run(t) && (t.size() == 1 || t[0] != '0');
  }
  static bool is_number(std::string_view t) {
    if (is_decimal_integer(t)) return true;
    auto prefixed = [&](std::string_view p, auto digit) {
      return t.substr(0, 2) == p && is_digit_run(t.substr(2), digit);
    };
    if (prefixed("0x", [](char c) { return hex_digit_value(c) >= 0; }) ||
        prefixed("0o", [](char c) { return c >= '0' && c <= '7'; }) ||
        prefixed("0b", [](char c) { return c == '0' || c == '1'; })) {
      return true;
    }
    std::string_view u = t;
    if (!u.empty() && (u[0] == '+' || u[0] == '-')) u.remove_prefix(1);
    if (u == "inf" || u == "nan") return true;
    // Float: integer part, then a fraction, an exponent or both.
    std::size_t cut = t.find_first_of(".eE");
    if (cut == std::string_view::npos || !is_decimal_integer(t.substr(0, cut))) return false;
    std::string_view rest = t.substr(cut);
    if (rest[0] == '.') {
      std::size_t exp = rest.find_first_of("eE");
      if (!is_decimal_run(rest.substr(1, exp == std::string_view::npos ? rest.npos : exp - 1))) {
        return false;
      }
      if (exp == std::string_view::npos) return true;
      rest = rest.substr(exp);
    }
    rest.remove_prefix(1);
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
    return is_decimal_run(rest);
  }
  static bool digits_at(std::string_view t, std::size_t at, std::size_t n) {
    if (at + n > t.size()) return false;
    for (std::size_t k = at; k < at + n; ++k) {
      if (!is_digit(t[k])) return false;
    }
    return true;
  }
  static bool is_local_date(std::string_view t) {
    return t.size() == 10 && digits_at(t, 0, 4) && t[4] == '-' && digits_at(t, 5, 2) &&
           t[7] == '-' && digits_at(t, 8, 2);
  }
  // HH:MM, then :SS with an optional fraction; the rest is returned in `tail`.
  static bool is_local_time_prefix(std::string_view t, std::string_view& tail) {
    if (!(digits_at(t, 0, 2) && t.size() >= 5 && t[2] == ':' && digits_at(t, 3, 2))) return false;
    std::size_t k = 5;
    // A fraction only follows seconds.
    if (k < t.size() && t[k] == ':') {
      if (!digits_at(t, k + 1, 2)) return false;
      k += 3;
    }
    if (k == 8 && k < t.size() && t[k] == '.') {
      std::size_t d = ++k;
      while (k < t.size() && is_digit(t[k])) ++k;
      if (k == d) return false;
    }
    tail = t.substr(k);
    return true;
  }
  static bool is_date_time(std::string_view t) {
    std::string_view tail;
    if (is_local_date(t)) return true;
    if (is_local_time_prefix(t, tail)) return tail.empty();
    if (t.size() < 11 || !is_local_date(t.substr(0, 10))) return false;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
    if (!is_local_time_prefix(t.substr(11), tail)) return false;
    if (tail.empty() || tail == "Z" || tail == "z") return true;
    return tail.size() == 6 && (tail[0] == '+' || tail[0] == '-') && digits_at(tail, 1, 2) &&
           tail[3] == ':' && digits_at(tail, 4, 2);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<std::size_t> shielded_;
  std::size_t header_depth_ = 0;  // of the table the last header opened
  // The paths of the arrays of tables declared so far ([[a.b]]), part by
  // part: node 0 is the document, each other node one part below its parent.
  std::map<std::pair<std::size_t, std::string>, std::size_t> header_paths_;
  std::vector<bool> is_array_of_tables_{false};
  std::optional<std::size_t> looking_for_;
  std::optional<KeySite> found_;
};

// toml++ 3.3 reaches an "unreachable" point (undefined behaviour) when it
// asks whether a character of U+00A1..U+0499, U+2C5E..U+3057 (U+3000 aside)
// or U+FB26..U+FEFE is white space: its generated table misses those
// blocks. In a document that passes the grammar check it asks that only of
// the first character after a line-ending backslash's run of blanks and
// line breaks. Before the parse each such character beyond ASCII is written
// as its \U escape, which means the same character and is not asked about.
std::string shield_for_toml_plus_plus(std::string_view text,
                                      const std::vector<std::size_t>& positions) {
  std::string out;
  out.reserve(text.size() + positions.size() * 10);
  std::size_t copied = 0;
  for (std::size_t at : positions) {
    const std::size_t n = utf8_sequence_length(text, at);
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(text[at + k]) & 0xFF; };
    std::uint32_t cp = n == 2 ? b(0) & 0x1F : n == 3 ? b(0) & 0x0F : b(0) & 0x07;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
    out.append(text.substr(copied, at - copied));
    out += "\\U";
    for (int shift = 24; shift >= 0; shift -= 8) {
      append_hex_byte(out, static_cast<unsigned char>(cp >> shift), HexCase::Upper);
    }
    copied = at + n;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

namespace {

// toml++ names a key defined twice by a garbled copy of its text ('"a"a" '
// for "a") and points at its value. The key as the document spells it, at
// the start of its second definition; nothing for other faults.
std::optional<std::string> redefinition_text(std::string_view text, const toml::parse_error& e) {
  std::string description(e.description());
  if (description.find("cannot redefine existing ") == std::string::npos &&
      description.find("cannot insert '") == std::string::npos) {
    return std::nullopt;
  }
  const auto offset = offset_of(text, e.source().begin.line, e.source().begin.column);
  const auto site = offset ? Lexer(text).key_refused_at(*offset) : std::nullopt;
  if (!site) return std::nullopt;
  const std::string key(text.substr(site->begin, site->end - site->begin));
  constexpr std::string_view kTails[] = {"' as array-of-tables", "' as table",
                                         "' into existing inline table", "'"};
  constexpr std::string_view kDotted = " as dotted key-value pair";
  const std::size_t open = description.find('\'');
  if (open != std::string::npos) {
    for (std::string_view tail : kTails) {
      if (!description.ends_with(tail)) continue;
      description.resize(open + 1);
      description.append(key).append(tail);
      break;
    }
  } else if (description.ends_with(kDotted)) {
    description.insert(description.size() - kDotted.size(), " '" + key + "'");
  }
  return description + position_text(text, site->at);
}

// The grammar check, then toml++. `statements` receives the check's records
// when given; `parse` does without them.
Result<toml::table> checked_parse(std::string_view text, std::vector<Statement>* statements) {
  if (!is_valid_utf8(text)) return failure("the document is not valid UTF-8");
  Lexer lexer(text);
  auto lexed = lexer.run(statements != nullptr);
  if (!lexed) return std::move(lexed).take_failure();
  const bool shield = !lexer.shielded().empty();
  const std::string shielded = shield ? shield_for_toml_plus_plus(text, lexer.shielded()) : "";
  toml::parse_result result = toml::parse(shield ? std::string_view(shielded) : text);
  if (!result) {
    const toml::parse_error& e = result.error();
    return failure(redefinition_text(text, e).value_or(
        std::string(e.description()) + " at line " + std::to_string(e.source().begin.line) +
        " column " + std::to_string(e.source().begin.column)));
  }
  toml::table table = std::move(result).table();
  if (statements) *statements = std::move(*lexed);
  return table;
}

}  // namespace

std::string line_and_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  const std::size_t from = text.substr(0, 3) == kByteOrderMark ? 3 : 0;
  for (std::size_t k = from; k < offset && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<toml::table> parse(std::string_view text) { return checked_parse(text, nullptr); }

Result<Document> parse_document(std::string_view text) {
  Document doc;
  auto table = checked_parse(text, &doc.statements);
  if (!table) return std::move(table).take_failure();
  doc.table = std::move(*table);
  return doc;
}

bool same_content(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const toml::table& ta = *a.as_table();
      const toml::table& tb = *b.as_table();
      if (ta.is_inline() != tb.is_inline() || ta.size() != tb.size()) return false;
      for (auto&& [key, value] : ta) {
        const toml::node* other = tb.get(key.str());
        if (!other || !same_content(value, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const toml::array& xa = *a.as_array();
      const toml::array& xb = *b.as_array();
      if (xa.size() != xb.size()) return false;
      for (std::size_t i = 0; i < xa.size(); ++i) {
        if (!same_content(xa[i], xb[i])) return false;
      }
      return true;
    }
    case toml::node_type::floating_point: {
      double x = a.as_floating_point()->get();
      double y = b.as_floating_point()->get();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case toml::node_type::string:
      return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer:
      return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::boolean:
      return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date:
      return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time:
      return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time:
      return a.as_date_time()->get() == b.as_date_time()->get();
    default:
      return false;
  }
}

std::string quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\u00";
          append_hex_byte(out, u, HexCase::Upper);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<std::vector<Statement>> split_statements(std::string_view text) { return Lexer(text).run(); }

Result<Editor> Editor::open(std::string_view text) {
  auto statements = split_statements(text);
  if (!statements) return std::move(statements).take_failure();
  Editor editor;
  const bool bom = text.substr(0, 3) == kByteOrderMark;
  if (bom) {
    // Kept as its own piece so that nothing is ever inserted before it.
    Piece mark;
    mark.text = std::string(kByteOrderMark);
    mark.bom = true;
    editor.pieces_.push_back(std::move(mark));
  }
  for (Statement& st : *statements) {
    if (bom && st.begin == 0) {
      st.begin = kByteOrderMark.size();
    }
    Piece piece;
    piece.text = std::string(text.substr(st.begin, st.end - st.begin));
    if (st.kind == StatementKind::KeyValue) {
      st.key_begin -= st.begin;
      st.value_end -= st.begin;
    }
    st.end -= st.begin;
    st.begin = 0;
    piece.statement = std::move(st);
    editor.pieces_.push_back(std::move(piece));
  }
  return editor;
}

void Editor::insert_at(std::size_t index, Piece piece) {
  pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(index), std::move(piece));
}

std::size_t Editor::content_start() const { return !pieces_.empty() && pieces_[0].bom ? 1 : 0; }

void Editor::ensure_line_break_before(std::size_t index) {
  for (std::size_t i = index; i-- > content_start();) {
    if (pieces_[i].removed) continue;
    if (!pieces_[i].text.empty() && pieces_[i].text.back() != '\n') pieces_[i].text.push_back('\n');
    return;
  }
}

void Editor::set_top_level(std::string_view key, std::string_view value) {
  set_top_level_statement(key, std::string(key) + " = " + std::string(value));
}

void Editor::set_top_level_statement(std::string_view key, std::string_view key_value) {
  auto first_header = [&] {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (!pieces_[i].removed && is_header(pieces_[i].statement.kind)) return i;
    }
    return pieces_.size();
  };
  const Path path{std::string(key)};
  for (std::size_t i = 0, end = first_header(); i < end; ++i) {
    Piece& p = pieces_[i];
    if (p.removed || p.statement.kind != StatementKind::KeyValue || p.statement.key != path)
      continue;
    // Rewrite key and value; the indentation and the rest of the line stay.
    std::string head = p.text.substr(0, p.statement.key_begin);
    std::string tail = p.text.substr(p.statement.value_end);
    std::string middle(key_value);
    p.text = head;
    p.text += middle;
    p.text += tail;
    p.statement.value_end = head.size() + middle.size();
    p.statement.end = p.text.size();
    return;
  }

  remove(path);
  Piece piece;
  piece.statement.kind = StatementKind::KeyValue;
  piece.statement.key = path;
  piece.text = std::string(key_value) + "\n";
  piece.statement.value_end = piece.text.size() - 1;
  piece.statement.end = piece.text.size();

  std::optional<std::size_t> last_key;
  for (std::size_t i = 0, end = first_header(); i < end; ++i) {
    if (!pieces_[i].removed && pieces_[i].statement.kind == StatementKind::KeyValue) last_key = i;
  }
  if (last_key) {
    ensure_line_break_before(*last_key + 1);
    insert_at(*last_key + 1, std::move(piece));
    return;
  }
  // No top-level keys yet: the new key opens the document, set apart from
  // whatever follows by a blank line.
  const std::size_t start = content_start();
  insert_at(start, std::move(piece));
  for (std::size_t i = start + 1; i < pieces_.size(); ++i) {
    if (pieces_[i].removed) continue;
    if (pieces_[i].statement.kind != StatementKind::Blank) {
      Piece blank;
      blank.text = "\n";
      blank.statement.end = 1;
      insert_at(start + 1, std::move(blank));
    }
    break;
  }
}

void Editor::remove(const Path& path) {
  bool in_removed_table = false;
  for (Piece& p : pieces_) {
    if (p.removed) continue;
    const Statement& st = p.statement;
    if (is_header(st.kind)) {
      in_removed_table = starts_with(st.key, path);
      p.removed = in_removed_table;
      continue;
    }
    if (in_removed_table) {
      p.removed = true;
      continue;
    }
    if (st.kind == StatementKind::KeyValue) {
      Path full = st.table;
      full.insert(full.end(), st.key.begin(), st.key.end());
      if (starts_with(full, path)) p.removed = true;
    }
  }
}

void Editor::remove_empty_table(const Path& path) {
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& p = pieces_[i];
    if (p.removed || p.statement.kind != StatementKind::Table || p.statement.key != path) continue;
    std::size_t end = i + 1;
    while (end < pieces_.size() &&
           (pieces_[end].removed || pieces_[end].statement.kind == StatementKind::Blank)) {
      ++end;
    }
    if (end < pieces_.size() && !is_header(pieces_[end].statement.kind)) return;
    for (std::size_t k = i; k < end; ++k) pieces_[k].removed = true;
    return;
  }
}

void Editor::insert_block_at_end(std::string_view lines) {
  auto block = Editor::open(lines);
  std::optional<std::size_t> last;
  for (std::size_t i = content_start(); i < pieces_.size(); ++i) {
    if (!pieces_[i].removed) last = i;
  }
  if (last) {
    ensure_line_break_before(pieces_.size());
    if (pieces_[*last].statement.kind != StatementKind::Blank) {
      Piece blank;
      blank.text = "\n";
      blank.statement.end = 1;
      pieces_.push_back(std::move(blank));
    }
  }
  // Our own blocks always split; a block that did not would be a bug here,
  // and the caller's re-parse of the result would catch it.
  if (!block) return;
  for (Piece& p : block->pieces_) pieces_.push_back(std::move(p));
}

void Editor::append(std::string_view lines) { insert_block_at_end(lines); }

void Editor::add_tables_under(const Path& parent, std::string_view lines) {
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& p = pieces_[i];
    if (!p.removed && is_header(p.statement.kind) && starts_with(p.statement.key, parent)) last = i;
  }
  std::optional<std::size_t> next;
  if (last) {
    for (std::size_t i = *last + 1; i < pieces_.size(); ++i) {
      if (!pieces_[i].removed && is_header(pieces_[i].statement.kind)) {
        next = i;
        break;
      }
    }
  }
  if (!next) {
    insert_block_at_end(lines);
    return;
  }
  // Directly before the next header, with the blank line after the block:
  // a later removal that drops everything from our header up to the next
  // one then leaves the user's lines exactly as they were.
  std::string text(lines);
  text.push_back('\n');
  auto block = Editor::open(text);
  if (!block) return;
  std::size_t at = *next;
  for (Piece& p : block->pieces_) insert_at(at++, std::move(p));
}

std::string Editor::text() const {
  std::string out;
  for (const Piece& p : pieces_) {
    if (!p.removed) out += p.text;
  }
  return out;
}

}  // namespace helmwise::toml_edit
