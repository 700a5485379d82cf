#include "setup/codex_config.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "common/state_read.h"
#include "common/utf8.h"
#include "os/fs.h"
#include "setup/failure_texts.h"
#include "setup/gateway_secret.h"
#include "setup/toml_edit.h"

namespace helmwise {
namespace {

using TomlString = toml::value<std::string>;

constexpr const char* kProviderTable = "helmwise_router";

// Provider ids of this product and of the earlier one.
constexpr std::array<std::string_view, 6> kOwnedProviders{"helmwise_router", "local_lmstudio",
                                                          "local_ollama",    "mossgate_gateway",
                                                          "custom_noauth",   "mossgate"};

constexpr std::array<std::string_view, 4> kMarkerLines{
    "# >>> Helmwise Managed Config", "# <<< Helmwise Managed Config", "# >>> Mossgate Gateway PoC",
    "# <<< Mossgate Gateway PoC"};

// Settings of that size are no settings; kCodexConfigTooLarge names it.
constexpr std::size_t kCodexConfigCap = std::size_t{32} * 1024 * 1024;

constexpr std::array<std::string_view, 4> kKeptEfforts{"none", "minimal", "low", "medium"};

// What the setup writes as the effort when the user's is not kept.
constexpr std::string_view kSetupEffort = "medium";

// Where a catalog of Helmwise's lies, whatever the folder around it.
constexpr std::string_view kHelmwiseCatalogSuffix = "/Helmwise/runtime/models.json";

// Text that marks Helmwise's content wherever a dropped line holds it.
constexpr std::array<std::string_view, 3> kManagedNeedles{
    "helmwise_router", "# >>> Helmwise Managed Config", "# >>> Mossgate Gateway PoC"};

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  for (std::string_view item : list) {
    if (text == item) return true;
  }
  return false;
}

bool is_one_of_list(std::string_view text, const std::vector<std::string_view>& list) {
  for (std::string_view item : list) {
    if (text == item) return true;
  }
  return false;
}

template <typename List>
bool contains_text(const List& list, std::string_view text) {
  for (const auto& item : list) {
    if (std::string_view(item) == text) return true;
  }
  return false;
}

// What an edit does with one top-level key.
struct KeyEdit {
  enum Kind { Set, Keep, Remove } kind;
  std::string value;  // for Set
};

// How the line filter's removal treats a top-level line of the key (before
// any table header): dropped whatever it holds, dropped only when it holds
// one of Helmwise's values, or left alone.
enum class Removal { Drops, DropsHelmwiseValue, Keeps };

// A top-level key Helmwise sets. Detection, the edit, the removal, the
// check against the routing state and the restore of the user's values all
// read this one table, so a key is never known to some of them only.
struct ManagedTopLevelKey {
  std::string_view key;
  // What the edit writes over the user's document as kept.
  KeyEdit (*edit)(const toml::table& kept, const InstallState& state);
  // Whether codex_config_matches_state wants the edit's value in the file.
  bool compared;
  Removal removal;
  // Whether a text value is one Helmwise writes (never the user's own).
  bool (*helmwise_value)(std::string_view value, const HelmwiseValues& known);
};

const TomlString* string_at(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  return node ? node->as_string() : nullptr;
}

constexpr std::array<ManagedTopLevelKey, 4> kManagedTopLevelKeys{{
    {"model",
     [](const toml::table&, const InstallState& state) {
       return KeyEdit{KeyEdit::Set, state.model};
     },
     true, Removal::Drops,
     [](std::string_view value, const HelmwiseValues& known) {
       return contains_text(known.models, value);
     }},
    {"model_provider",
     [](const toml::table&, const InstallState& state) {
       return KeyEdit{KeyEdit::Set, state.providerId};
     },
     true, Removal::Drops,
     [](std::string_view value, const HelmwiseValues&) {
       return contains_text(kOwnedProviders, value);
     }},
    // The removal leaves the effort: a kept one is the user's, and Codex
    // reads "medium" as its default anyway.
    {"model_reasoning_effort",
     [](const toml::table& kept, const InstallState&) {
       const TomlString* effort = string_at(kept, "model_reasoning_effort");
       if (effort && contains_text(kKeptEfforts, effort->get())) return KeyEdit{KeyEdit::Keep, {}};
       return KeyEdit{KeyEdit::Set, std::string(kSetupEffort)};
     },
     false, Removal::Keeps,
     [](std::string_view value, const HelmwiseValues&) { return value == kSetupEffort; }},
    // A catalog of the user's own (a local model server's) is theirs.
    {"model_catalog_json",
     [](const toml::table&, const InstallState& state) {
       if (!state.modelCatalogPath) return KeyEdit{KeyEdit::Remove, {}};
       return KeyEdit{KeyEdit::Set, *state.modelCatalogPath};
     },
     false, Removal::DropsHelmwiseValue,
     [](std::string_view value, const HelmwiseValues& known) {
       return value.ends_with(kHelmwiseCatalogSuffix) || contains_text(known.catalogPaths, value);
     }},
}};

// The key's text value in a document: nullptr for none or another type.
bool holds_helmwise_value(const ManagedTopLevelKey& key, const toml::table& doc,
                          const HelmwiseValues& known) {
  const TomlString* value = string_at(doc, key.key);
  return value && key.helmwise_value(value->get(), known);
}

bool is_owned_header(std::string_view t) {
  for (std::string_view id : kOwnedProviders) {
    std::string plain = "[model_providers." + std::string(id) + "]";
    std::string auth = "[model_providers." + std::string(id) + ".auth]";
    if (t == plain || t == auth) return true;
  }
  return false;
}

// A header, also when a comment follows it on the line: the text before an
// unquoted "#" starts with "[" and ends with "]".
bool looks_like_header(std::string_view t) {
  std::size_t cut = t.size();
  char quote = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (quote) {
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      cut = i;
      break;
    }
  }
  std::string_view head = trim_unicode(t.substr(0, cut));
  return head.size() >= 2 && head.front() == '[' && head.back() == ']';
}

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Line {
  std::string_view text;
  bool starts_statement = true;  // false for the further lines of a value
  bool header = false;
};

// Lines of a document that parses are grouped by statement, so that a line
// inside a multi-line string or array is never taken for a header, a marker
// or a managed key: it goes or stays with the statement it belongs to.
// Text that does not parse is taken line by line.
std::vector<Line> classify_lines(const std::string& text, std::optional<toml::table>* parsed) {
  std::vector<Line> lines;
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = text.find('\n', pos);
    starts.push_back(pos);
    if (nl == std::string::npos) {
      lines.push_back({std::string_view(text).substr(pos)});
      break;
    }
    lines.push_back({std::string_view(text).substr(pos, nl - pos)});
    pos = nl + 1;
  }

  auto doc = toml_edit::parse_document(text);
  if (doc) *parsed = std::move(doc->table);
  if (!doc) {
    for (Line& line : lines) line.header = looks_like_header(trim_unicode(line.text));
    return lines;
  }
  std::size_t next = 0;
  for (const toml_edit::Statement& st : doc->statements) {
    while (next < lines.size() && starts[next] < st.begin) ++next;
    bool first = true;
    while (next < lines.size() && starts[next] < st.end) {
      lines[next].starts_statement = first;
      lines[next].header = first && (st.kind == toml_edit::StatementKind::Table ||
                                     st.kind == toml_edit::StatementKind::ArrayTable);
      first = false;
      ++next;
    }
  }
  return lines;
}

enum class ReadOutcome { Text, Missing };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Missing;
  std::string text;
};

// The file as UTF-8 text, or Missing; the failure is the system's message.
// Something that is no regular file (a FIFO, with or without a writer, a
// folder, a device, a link loop, a socket, which open(2) refuses with ENXIO)
// is refused at once, never read, and named so that the user can move it
// away; so is a file too large for settings.
Result<ReadResult> read_utf8(const std::filesystem::path& path) {
  auto raw = os::read_regular_file(path, kCodexConfigCap);
  if (!raw) {
    const os::ReadError& e = raw.error();
    if (e.fault == os::ReadFault::not_regular_file ||
        (e.fault == os::ReadFault::system &&
         (e.text == os::error_text(ELOOP) || e.text == os::error_text(ENXIO)))) {
      return failure(kCodexConfigNotRegular + path_to_text(path));
    }
    if (e.fault == os::ReadFault::too_large) return failure(kCodexConfigTooLarge);
    if (e.text == os::error_text(ENOENT)) return ReadResult{};
    return failure(e.text);
  }
  if (!is_valid_utf8(*raw)) return failure("stream did not contain valid UTF-8");
  return ReadResult{ReadOutcome::Text, std::move(*raw)};
}

toml::table provider_table(const InstallState& state,
                           const std::optional<TokenHelperCommand>& helper) {
  toml::table provider;
  provider.insert("name", state.providerDisplayName);
  provider.insert("base_url", state.gatewayBaseUrl);
  provider.insert("wire_api", "responses");
  if (helper) {
    toml::table auth;
    auth.insert("command", helper->command);
    toml::array args;
    for (const std::string& a : helper->args) args.push_back(a);
    auth.insert("args", std::move(args));
    auth.insert("timeout_ms", 5000);
    auth.insert("refresh_interval_ms", 300000);
    provider.insert("auth", std::move(auth));
  }
  return provider;
}

std::string provider_lines(const InstallState& state,
                           const std::optional<TokenHelperCommand>& helper) {
  using toml_edit::quote;
  std::string out = "[model_providers." + std::string(kProviderTable) + "]\n";
  out += "name = " + quote(state.providerDisplayName) + "\n";
  out += "base_url = " + quote(state.gatewayBaseUrl) + "\n";
  out += "wire_api = \"responses\"\n";
  if (helper) {
    out += "\n[model_providers." + std::string(kProviderTable) + ".auth]\n";
    out += "command = " + quote(helper->command) + "\n";
    out += "args = [";
    for (std::size_t i = 0; i < helper->args.size(); ++i) {
      if (i) out += ", ";
      out += quote(helper->args[i]);
    }
    out += "]\n";
    out += "timeout_ms = 5000\n";
    out += "refresh_interval_ms = 300000\n";
  }
  return out;
}

const toml::table* standard_table_at(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  const toml::table* t = node ? node->as_table() : nullptr;
  return t && !t->is_inline() ? t : nullptr;
}

struct ManagedWalk {
  std::string rest;              // the text without Helmwise's content
  std::string in_place;          // the same, each dropped line left empty
  bool parsed = false;           // the lines were grouped by statement
  bool dropped_managed = false;  // a dropped line was Helmwise's content
};

bool has_needle(std::string_view text) {
  for (std::string_view needle : kManagedNeedles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The managed key whose top-level line `t` is, as the filter spells it: the
// key, exactly one blank, "=". Keys the removal keeps are never matched.
const ManagedTopLevelKey* managed_key_line(std::string_view t) {
  for (const ManagedTopLevelKey& key : kManagedTopLevelKeys) {
    if (key.removal == Removal::Keeps) continue;
    if (t.starts_with(key.key) && t.substr(key.key.size()).starts_with(" =")) return &key;
  }
  return nullptr;
}

// Whether the top-level line of `key` holds one of Helmwise's values: read
// from the document when it parsed, else from the line on its own.
bool line_holds_helmwise_value(const ManagedTopLevelKey& key, std::string_view t,
                               const std::optional<toml::table>& doc, const HelmwiseValues& known) {
  if (doc) return holds_helmwise_value(key, *doc, known);
  auto alone = toml_edit::parse(t);
  return alone && holds_helmwise_value(key, *alone, known);
}

// The removal's walk, which the detection shares: what it drops is what
// counts as managed, so a user's comment or value that only mentions the
// provider or a catalog is neither removed nor detected. With
// `keep_top_level_keys` the top-level model keys stay where they stand, with
// their comments, for an edit that sets them in place; a key given again is
// still dropped, so that text holding it twice stays a document.
ManagedWalk walk_managed_content(std::string_view input, const HelmwiseValues& known,
                                 bool keep_top_level_keys = false) {
  ManagedWalk walk;
  std::string text = normalize_line_ends(input);
  // A byte-order mark (editors on Windows like to write one) is not part of
  // the first line's text; it stays in front of whatever is kept.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const bool bom = std::string_view(text).substr(0, 3) == kByteOrderMark;
  if (bom) text.erase(0, kByteOrderMark.size());
  std::optional<toml::table> doc;
  const std::vector<Line> lines = classify_lines(text, &doc);
  walk.parsed = doc.has_value();

  bool inside_managed_table = false;
  bool header_seen = false;
  bool keep_statement = true;
  bool helmwise_statement = false;
  std::vector<std::string_view> kept_keys;
  std::string out;
  bool first_kept = true;
  for (const Line& line : lines) {
    if (&line != &lines.front()) walk.in_place.push_back('\n');
    if (line.starts_statement) {
      std::string_view t = trim_unicode(line.text);
      helmwise_statement = false;
      if (is_one_of(t, kMarkerLines)) {
        keep_statement = false;
      } else if (is_owned_header(t)) {
        keep_statement = false;
        inside_managed_table = header_seen = true;
      } else if (inside_managed_table) {
        keep_statement = line.header;
        if (line.header) inside_managed_table = false;
      } else if (t.empty()) {
        keep_statement = true;
      } else if (line.header) {
        keep_statement = true;
        header_seen = true;
      } else {
        keep_statement = true;
        const ManagedTopLevelKey* key = header_seen ? nullptr : managed_key_line(t);
        if (key && key->removal == Removal::DropsHelmwiseValue) {
          helmwise_statement = line_holds_helmwise_value(*key, t, doc, known);
          if (!helmwise_statement) key = nullptr;
        }
        if (key) {
          keep_statement = keep_top_level_keys && !is_one_of_list(key->key, kept_keys);
          if (keep_statement) kept_keys.push_back(key->key);
        }
      }
    }
    if (!keep_statement) {
      walk.dropped_managed = walk.dropped_managed || helmwise_statement || has_needle(line.text);
      continue;
    }
    if (!first_kept) out.push_back('\n');
    out += line.text;
    walk.in_place += line.text;
    first_kept = false;
  }
  walk.rest = std::string(trim_unicode(out));
  if (bom && !walk.rest.empty()) walk.rest.insert(0, kByteOrderMark);
  return walk;
}

// TOML allows no control character but tab and the line break anywhere, not
// even in a comment. The line filter takes a lone CR for a line break and
// trims form feeds off the ends, which would let such a file through (the
// text after a CR in a comment becoming a key): it is refused before that.
Status check_control_characters(std::string_view text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    const bool line_end = c == '\n' || (c == '\r' && k + 1 < text.size() && text[k + 1] == '\n');
    if ((c < 0x20 && c != '\t' && !line_end) || c == 0x7F) {
      return failure("control character at " + toml_edit::line_and_column(text, k));
    }
  }
  return {};
}

// The parser's message for the text the filter kept names a line of that
// text; parsed again with every dropped line left empty, the same fault is
// found on the user's own line and column.
std::string users_parse_failure(const ManagedWalk& walk, const std::string& kept_failure) {
  auto in_place = toml_edit::parse(walk.in_place);
  return in_place ? kept_failure : in_place.error();
}

// What the filter kept of `existing`, as a document (none for empty text).
Result<toml::table> parse_kept_text(std::string_view existing, const ManagedWalk& walk) {
  if (Status plain = check_control_characters(existing); !plain) {
    return failure(kCodexConfigNotToml + plain.error());
  }
  if (walk.rest.empty()) return toml::table{};
  auto parsed = toml_edit::parse(walk.rest);
  if (!parsed) {
    return failure(kCodexConfigNotToml + users_parse_failure(walk, parsed.error()));
  }
  return parsed;
}

}  // namespace

void HelmwiseValues::add(const InstallState& state) {
  if (!contains_text(models, state.model)) models.push_back(state.model);
  if (state.modelCatalogPath && !contains_text(catalogPaths, *state.modelCatalogPath)) {
    catalogPaths.push_back(*state.modelCatalogPath);
  }
}

HelmwiseValues helmwise_values_in(const std::filesystem::path& state_dir) {
  HelmwiseValues known;
  if (auto state = read_install_state(state_dir)) known.add(*state);
  return known;
}

std::string strip_managed_config_lines(std::string_view input, const HelmwiseValues& known) {
  return walk_managed_content(input, known).rest;
}

std::string kept_user_config_lines(std::string_view input) {
  return walk_managed_content(input, {}, true).rest;
}

bool codex_config_text_has_managed_content(std::string_view text, const HelmwiseValues& known) {
  ManagedWalk walk = walk_managed_content(text, known);
  // Without statements the walk cannot tell a comment from a key: the
  // literal search errs on the side of "still managed".
  return walk.dropped_managed || (!walk.parsed && has_needle(text));
}

Result<std::string> edit_codex_config_text(std::string_view existing, const InstallState& state,
                                           const std::optional<TokenHelperCommand>& helper) {
  // The user's own top-level model keys stay for the edit to set in place.
  const ManagedWalk walk = walk_managed_content(existing, {}, true);
  const std::string& rest = walk.rest;
  auto kept = parse_kept_text(existing, walk);
  if (!kept) return std::move(kept).take_failure();
  toml::table doc = std::move(*kept);
  auto opened = toml_edit::Editor::open(rest);
  if (!opened)
    return failure(kCodexConfigCheckFailed + (kConfigLayoutNotKept + opened.error() + "）"));
  toml_edit::Editor& editor = *opened;
  // What the new file must hold, checked against the rendered text below.
  toml::table expected = doc;

  for (const ManagedTopLevelKey& key : kManagedTopLevelKeys) {
    const KeyEdit edit = key.edit(doc, state);
    if (edit.kind == KeyEdit::Set) {
      editor.set_top_level(key.key, toml_edit::quote(edit.value));
      expected.insert_or_assign(key.key, edit.value);
    } else if (edit.kind == KeyEdit::Remove) {
      editor.remove({std::string(key.key)});
      expected.erase(key.key);
    }
  }

  if (const toml::node* providers = doc.get("model_providers")) {
    // Codex reads an inline table too, but Helmwise's provider cannot be
    // added to one and leave the rest as the user wrote it.
    const toml::table* table = providers->as_table();
    if (table && table->is_inline()) return failure(kCodexProvidersInline);
    if (!table) return failure(kCodexProvidersNotTable);
  } else {
    editor.append("[model_providers]\n");
    expected.insert("model_providers", toml::table{});
  }
  toml::table& expected_providers = *expected.get("model_providers")->as_table();
  for (std::string_view id : kOwnedProviders) {
    editor.remove({"model_providers", std::string(id)});
    expected_providers.erase(id);
  }

  const bool needs_auth = state.tokenMode != "none";
  if (needs_auth && !helper) return failure(kTokenHelperMissing);
  const std::optional<TokenHelperCommand> auth = needs_auth ? helper : std::nullopt;
  editor.add_tables_under({"model_providers"}, provider_lines(state, auth));
  expected_providers.insert_or_assign(kProviderTable, provider_table(state, auth));

  std::string text = editor.text();
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  auto back = toml_edit::parse(text);
  if (!back) return failure(kCodexConfigCheckFailed + back.error());
  if (!toml_edit::same_content(*back, expected)) {
    return failure(kCodexConfigCheckFailed + std::string(kConfigEditMismatch));
  }
  return text;
}

Status write_codex_config(const std::filesystem::path& codex_config_path, const InstallState& state,
                          const std::optional<TokenHelperCommand>& helper) {
  if (codex_config_path.has_parent_path()) {
    // Whoever can write into Codex's folder can name its token helper.
    if (Status made = os::create_private_folders(codex_config_path.parent_path()); !made) {
      return failure(kCodexConfigDirFailed + made.error());
    }
  }
  auto existing = read_utf8(codex_config_path);
  if (!existing) return failure(kCodexConfigReadFailed + existing.error());
  auto text = edit_codex_config_text(existing->text, state, helper);
  if (!text) return std::move(text).take_failure();
  if (auto written = write_file_atomically(codex_config_path, *text); !written) {
    return failure(kCodexConfigWriteFailed + written.error());
  }
  return {};
}

Status check_codex_config_readable(const std::filesystem::path& codex_config_path) {
  auto existing = read_utf8(codex_config_path);
  if (!existing) return failure(kCodexConfigReadFailed + existing.error());
  return {};
}

Result<TokenHelperCommand> build_token_helper_command(const std::filesystem::path& state_dir,
                                                      std::string_view gateway) {
  auto exe = os::current_executable();
  if (!exe) return failure(kHelmwiseExeNotFound + exe.error());
  return TokenHelperCommand{path_to_text(*exe),
                            {kTokenHelperSwitch, path_to_text(state_dir / kInstallStateFile),
                             std::string(kTokenHelperGatewayPrefix) + std::string(gateway)}};
}

bool codex_config_text_matches_state(std::string_view text, const InstallState& state) {
  auto doc = toml_edit::parse(text);
  if (!doc) return false;
  for (const ManagedTopLevelKey& key : kManagedTopLevelKeys) {
    if (!key.compared) continue;
    const KeyEdit edit = key.edit(*doc, state);
    const TomlString* value = string_at(*doc, key.key);
    if (edit.kind != KeyEdit::Set || !value || value->get() != edit.value) return false;
  }
  const toml::table* providers = standard_table_at(*doc, "model_providers");
  const toml::table* ours = providers ? standard_table_at(*providers, kProviderTable) : nullptr;
  if (!ours) return false;
  const TomlString* base_url = string_at(*ours, "base_url");
  const TomlString* wire_api = string_at(*ours, "wire_api");
  if (!base_url || base_url->get() != state.gatewayBaseUrl || !wire_api ||
      wire_api->get() != "responses") {
    return false;
  }
  // With a stored key Codex gets it only through the token helper: without
  // that auth table it sends no key at all.
  if (state.tokenMode == "none") return true;
  const toml::table* auth = standard_table_at(*ours, "auth");
  const TomlString* command = auth ? string_at(*auth, "command") : nullptr;
  const toml::node* args = auth ? auth->get("args") : nullptr;
  const toml::array* list = args ? args->as_array() : nullptr;
  const TomlString* first = list && !list->empty() ? list->get(0)->as_string() : nullptr;
  return command && !command->get().empty() && first && first->get() == kTokenHelperSwitch;
}

bool codex_config_matches_state(const std::filesystem::path& codex_config_path,
                                const InstallState& state) {
  auto read = read_utf8(codex_config_path);
  if (!read || read->outcome == ReadOutcome::Missing) return false;
  return codex_config_text_matches_state(read->text, state);
}

Result<bool> codex_config_has_managed_content(const std::filesystem::path& codex_config_path,
                                              const HelmwiseValues& known) {
  auto read = read_utf8(codex_config_path);
  if (!read) return failure(kCodexConfigReadFailed + read.error());
  if (read->outcome == ReadOutcome::Missing) return false;
  return codex_config_text_has_managed_content(read->text, known);
}

namespace {

// Trimmed at both ends, a byte-order mark staying first.
std::string trimmed_document(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const bool bom = text.substr(0, 3) == kByteOrderMark;
  if (bom) text.remove_prefix(kByteOrderMark.size());
  std::string out(trim_unicode(text));
  if (bom && !out.empty()) out.insert(0, kByteOrderMark);
  return out;
}

// Replaces the file's text `read` by `rest` (trimmed): no write when only
// white space differs, the file deleted when nothing is left.
Result<bool> replace_config_text(const std::filesystem::path& codex_config_path,
                                 std::string_view read, const std::string& rest) {
  if (rest == trim_unicode(read)) return false;
  if (!rest.empty()) {
    if (auto written = write_file_atomically(codex_config_path, rest + "\n"); !written) {
      return failure(kCodexConfigRewriteFailed + written.error());
    }
    return true;
  }
  if (Status removed = os::remove_entry(codex_config_path); !removed) {
    return failure(kCodexConfigRemoveFailed + removed.error());
  }
  if (codex_config_path.has_parent_path()) {
    // Succeeds only when nothing else is left in the folder.
    (void)os::remove_entry(codex_config_path.parent_path());
  }
  return true;
}

const toml_edit::Statement* top_level_statement(const toml_edit::Document& doc,
                                                std::string_view key) {
  for (const toml_edit::Statement& st : doc.statements) {
    if (st.kind == toml_edit::StatementKind::KeyValue && st.table.empty() &&
        st.key == toml_edit::Path{std::string(key)}) {
      return &st;
    }
  }
  return nullptr;
}

// An earlier config.toml, parsed; nothing when it cannot be trusted or
// does not parse (it then tells nothing).
struct EarlierFile {
  std::string text;
  toml_edit::Document doc;
};

std::optional<EarlierFile> parse_earlier(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  EarlierFile file{normalize_line_ends(*text), {}};
  auto doc = toml_edit::parse_document(file.text);
  if (!doc) return std::nullopt;
  file.doc = std::move(*doc);
  return file;
}

// Where a key's user value is: the current file, an earlier one, or none.
struct UserValue {
  bool in_current = false;
  const EarlierFile* from = nullptr;  // the statement stands in this file
};

// The first file, newest first, where the key holds a value that is not
// Helmwise's. The oldest backup is the file from before Helmwise's first
// change: whatever it holds counts, its absence too, unless it holds
// Helmwise's content; absence elsewhere says nothing.
UserValue user_value_of(const ManagedTopLevelKey& key, const toml::table& current,
                        const std::vector<std::optional<EarlierFile>>& earlier,
                        const std::optional<EarlierFile>& oldest_clean,
                        const HelmwiseValues& known) {
  if (current.contains(key.key) && !holds_helmwise_value(key, current, known)) {
    return {true, nullptr};
  }
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    if (i + 1 == earlier.size()) break;  // the oldest, below
    const std::optional<EarlierFile>& file = earlier[i];
    if (!file || !file->doc.table.contains(key.key)) continue;
    if (!holds_helmwise_value(key, file->doc.table, known)) return {false, &*file};
  }
  if (oldest_clean && oldest_clean->doc.table.contains(key.key)) return {false, &*oldest_clean};
  return {};
}

bool same_top_level_key(const toml_edit::Statement& st, const toml_edit::Path& key) {
  return st.kind == toml_edit::StatementKind::KeyValue && st.table.empty() && st.key == key;
}

// The text without the top-level key-value `key` (its whole lines).
std::string without_top_level_key(const std::string& text, const toml_edit::Path& key) {
  auto doc = toml_edit::parse_document(text);
  if (!doc) return text;
  for (const toml_edit::Statement& st : doc->statements) {
    if (same_top_level_key(st, key)) {
      std::string out = text;
      return out.erase(st.begin, st.end - st.begin);
    }
  }
  return text;
}

// Gives the key-value `line` (whole lines of `from`) back to `text`, next
// to the neighbour it had there: after the nearest top-level key before it
// that `text` holds, else before the nearest one after it (keys still to
// be given back, whose place is not yet known, are no neighbours). The
// key's line in `text`, where Helmwise's value stood, goes. Without a
// neighbour the key keeps its place in `text`, or goes where a new
// top-level key goes.
std::string give_back_line(const std::string& text, const EarlierFile& from,
                           const toml_edit::Statement& line, std::string_view key,
                           const std::vector<std::string_view>& unplaced) {
  std::string whole = from.text.substr(line.begin, line.end - line.begin);
  if (whole.empty() || whole.back() != '\n') whole.push_back('\n');
  std::vector<toml_edit::Path> before, after;
  bool seen = false;
  for (const toml_edit::Statement& st : from.doc.statements) {
    if (&st == &line) {
      seen = true;
    } else if (st.kind == toml_edit::StatementKind::KeyValue && st.table.empty() &&
               !(st.key.size() == 1 && contains_text(unplaced, st.key.front()))) {
      (seen ? after : before).push_back(st.key);
    }
  }

  std::string rest = without_top_level_key(text, {std::string(key)});
  if (auto now = toml_edit::parse_document(rest)) {
    auto find_in_rest = [&](const toml_edit::Path& k) -> const toml_edit::Statement* {
      for (const toml_edit::Statement& st : now->statements) {
        if (same_top_level_key(st, k)) return &st;
      }
      return nullptr;
    };
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      if (const toml_edit::Statement* at = find_in_rest(*it)) {
        std::size_t end = at->end;
        if (end == rest.size() && !rest.empty() && rest.back() != '\n') {
          rest.push_back('\n');
          end = rest.size();
        }
        return rest.insert(end, whole);
      }
    }
    for (const toml_edit::Path& next : after) {
      if (const toml_edit::Statement* at = find_in_rest(next)) return rest.insert(at->begin, whole);
    }
  }
  auto editor = toml_edit::Editor::open(text);
  if (!editor) return text;
  editor->set_top_level_statement(
      key, std::string_view(from.text).substr(line.key_begin, line.value_end - line.key_begin));
  return editor->text();
}

}  // namespace

std::optional<std::string> codex_config_text_before_helmwise(
    std::string_view current, const std::vector<std::optional<std::string>>& backups,
    const HelmwiseValues& known) {
  const std::string rest = walk_managed_content(current, known, true).rest;
  auto now = toml_edit::parse(rest);
  auto editor = toml_edit::Editor::open(rest);
  if (!now || !editor) return std::nullopt;

  std::vector<std::optional<EarlierFile>> earlier;
  earlier.reserve(backups.size());
  for (const std::optional<std::string>& text : backups) earlier.push_back(parse_earlier(text));
  std::optional<EarlierFile> oldest_clean;
  if (!earlier.empty() && earlier.back() &&
      !codex_config_text_has_managed_content(earlier.back()->text, known)) {
    oldest_clean = earlier.back();
  }

  // Keys given back from an earlier file, put in after the rest in the
  // order they stood there.
  struct GiveBack {
    std::string_view key;
    const EarlierFile* from;
    const toml_edit::Statement* line;
  };
  std::vector<GiveBack> to_insert;
  for (const ManagedTopLevelKey& key : kManagedTopLevelKeys) {
    const UserValue user = user_value_of(key, *now, earlier, oldest_clean, known);
    if (user.in_current) continue;
    const toml_edit::Statement* line =
        user.from ? top_level_statement(user.from->doc, key.key) : nullptr;
    if (line) {
      to_insert.push_back({key.key, user.from, line});
    } else {
      editor->remove({std::string(key.key)});
    }
  }
  // A [model_providers] header that only Helmwise added goes with its table.
  if (oldest_clean && !oldest_clean->doc.table.contains("model_providers")) {
    editor->remove_empty_table({"model_providers"});
  }
  std::stable_sort(to_insert.begin(), to_insert.end(), [](const GiveBack& a, const GiveBack& b) {
    return a.line->begin < b.line->begin;
  });
  std::string text = editor->text();
  std::vector<std::string_view> unplaced;
  unplaced.reserve(to_insert.size());
  for (const GiveBack& back : to_insert) unplaced.push_back(back.key);
  for (const GiveBack& back : to_insert) {
    std::erase(unplaced, back.key);
    text = give_back_line(text, *back.from, *back.line, back.key, unplaced);
  }
  return trimmed_document(text);
}

bool codex_config_text_lacks_key(std::string_view text, std::string_view key) {
  auto doc = toml_edit::parse(normalize_line_ends(text));
  return doc && !doc->contains(key);
}

Result<bool> remove_managed_codex_settings(const std::filesystem::path& codex_config_path,
                                           const HelmwiseValues& known,
                                           bool drop_empty_providers_header) {
  auto read = read_utf8(codex_config_path);
  if (!read) return failure(kCodexConfigReadFailed + read.error());
  if (read->outcome == ReadOutcome::Missing) return false;
  std::string rest = strip_managed_config_lines(read->text, known);
  if (drop_empty_providers_header) {
    if (auto editor = toml_edit::Editor::open(rest)) {
      editor->remove_empty_table({"model_providers"});
      rest = trimmed_document(editor->text());
    }
  }
  return replace_config_text(codex_config_path, read->text, rest);
}

namespace {

// What the restore would leave of the file, as text; `read` is the file as
// it is.
struct PlannedRestore {
  std::string read;
  std::string rest;
  // Only the line ends or white space at the ends would change: the file
  // holds nothing to give back or take out.
  bool same = true;
};

Result<PlannedRestore> plan_restore(const std::filesystem::path& codex_config_path,
                                    const std::vector<std::optional<std::string>>& backups,
                                    const HelmwiseValues& known) {
  auto read = read_utf8(codex_config_path);
  if (!read) return failure(kCodexConfigReadFailed + read.error());
  PlannedRestore plan;
  // A file the user removed is not made again: a model or provider alone,
  // without the provider's table, would leave Codex unable to start.
  if (read->outcome == ReadOutcome::Missing) return plan;
  plan.read = std::move(read->text);
  // A file that no longer parses is cleaned line by line, as the removal does.
  std::optional<std::string> rest = codex_config_text_before_helmwise(plan.read, backups, known);
  plan.rest = rest ? std::move(*rest) : strip_managed_config_lines(plan.read, known);
  plan.same = plan.rest == trimmed_document(normalize_line_ends(plan.read));
  return plan;
}

}  // namespace

Result<bool> codex_settings_restorable(const std::filesystem::path& codex_config_path,
                                       const std::vector<std::optional<std::string>>& backups,
                                       const HelmwiseValues& known) {
  auto plan = plan_restore(codex_config_path, backups, known);
  if (!plan) return std::move(plan).take_failure();
  return !plan->same;
}

Result<bool> restore_codex_settings_before_helmwise(
    const std::filesystem::path& codex_config_path,
    const std::vector<std::optional<std::string>>& backups, const HelmwiseValues& known) {
  auto plan = plan_restore(codex_config_path, backups, known);
  if (!plan) return std::move(plan).take_failure();
  if (plan->same) return false;
  return replace_config_text(codex_config_path, plan->read, plan->rest);
}

}  // namespace helmwise
