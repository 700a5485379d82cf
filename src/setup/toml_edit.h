#pragma once

// A TOML editor that keeps the document as its author wrote it: toml++
// parses and answers type questions, while edits work on the text itself,
// statement by statement, so that everything not edited stays byte for byte.

// toml++ is used header-only and without exceptions: the entry executable
// (run by Codex for every key request) links no shared C++ library. Codex
// reads TOML 1.1, which toml++ 3.3 knows as its "unreleased" features; the
// few of those that 1.1 did not take (hexadecimal floats, '+' and letters
// beyond ASCII in bare keys) the grammar check in front of it refuses.
#undef TOML_HEADER_ONLY
#undef TOML_SHARED_LIB
#undef TOML_EXCEPTIONS
#undef TOML_ENABLE_UNRELEASED_FEATURES
#define TOML_HEADER_ONLY 1
#define TOML_SHARED_LIB 0
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"

namespace helmwise::toml_edit {

using Path = std::vector<std::string>;

// How deep tables, arrays and the parts of dotted keys may nest, all
// together: toml++ builds and frees the tree recursively, and this depth
// stays far inside a 1 MiB stack.
inline constexpr std::size_t kMaxNesting = 128;

// Parses UTF-8 text: first against TOML 1.1's grammar (toml++ 3.3 must not
// meet malformed text), then with toml++ for what the grammar cannot tell.
// The failure names the fault and its position ("... at line 3 column 7").
Result<toml::table> parse(std::string_view text);

// "line 3 column 7" for a byte offset: lines end at LF, columns count
// characters from 1, and no editor shows the byte-order mark as a column.
std::string line_and_column(std::string_view text, std::size_t offset);

// Same keys, types and values throughout, and tables inline in both or in
// neither. NaN equals NaN (a document compared with its own re-parse).
bool same_content(const toml::node& a, const toml::node& b);

// A TOML basic string, quotes included, with quote, backslash and every
// control character escaped. Bytes of UTF-8 are written as they are.
std::string quote(std::string_view value);

enum class StatementKind { Blank, Comment, Table, ArrayTable, KeyValue };

// One statement of a document. Statements cover whole lines: from the start
// of the first line to just after the line break of the last one (a value
// may span lines).
struct Statement {
  StatementKind kind = StatementKind::Blank;
  std::size_t begin = 0;
  std::size_t end = 0;
  Path key;    // the header's path, or the key-value's (dotted) key
  Path table;  // KeyValue: the path of the header it stands under
  // KeyValue: the key's first byte and the byte after the value.
  std::size_t key_begin = 0;
  std::size_t value_end = 0;
};

// Splits a document into statements; fails on text that is not well-formed
// TOML 1.1 (keys defined twice and the like are not its concern).
Result<std::vector<Statement>> split_statements(std::string_view text);

// A document and its statements from one run over the text: what `parse`
// and `split_statements` answer, without reading the text twice.
struct Document {
  toml::table table;
  std::vector<Statement> statements;
};
Result<Document> parse_document(std::string_view text);

class Editor {
 public:
  static Result<Editor> open(std::string_view text);

  // Gives the top-level key `key` the TOML value `value` (already rendered).
  // An existing key-value keeps its line, its indentation and its trailing
  // comment; anything else of that name (a table) is removed first, and the
  // new key then follows the last top-level key.
  void set_top_level(std::string_view key, std::string_view value);

  // As set_top_level, with the whole key-value as it is to stand (key, "="
  // and value, spelled as the author did), for a line given back as it was.
  void set_top_level_statement(std::string_view key, std::string_view key_value);

  // Removes every statement that defines `path` or something below it:
  // key-values, and tables with all the lines under their headers.
  void remove(const Path& path);

  // Removes the header of the standard table `path` when nothing but blank
  // lines stands under it, those lines included. Its sub-tables stay.
  void remove_empty_table(const Path& path);

  // Adds `lines` (a header and its key lines, each ending in "\n") after the
  // last table whose header is `parent` or lies below it, right before the
  // next header, or at the end when there is none.
  void add_tables_under(const Path& parent, std::string_view lines);

  // Adds `lines` at the end of the document, after a blank line.
  void append(std::string_view lines);

  std::string text() const;

 private:
  struct Piece {
    Statement statement;  // offsets relative to the piece's own text
    std::string text;
    bool removed = false;
    bool bom = false;  // the document's byte-order mark, always first
  };

  Editor() = default;
  std::size_t content_start() const;
  void insert_at(std::size_t index, Piece piece);
  void ensure_line_break_before(std::size_t index);
  void insert_block_at_end(std::string_view lines);

  std::vector<Piece> pieces_;
};

}  // namespace helmwise::toml_edit
