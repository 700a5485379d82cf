#include "setup/codex_config.h"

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

constexpr std::array<std::string_view, 3> kManagedTopLevelPrefixes{
    "model =", "model_provider =", "model_catalog_json ="};

// Settings of that size are no settings; kCodexConfigTooLarge names it.
constexpr std::size_t kCodexConfigCap = std::size_t{32} * 1024 * 1024;

constexpr std::array<std::string_view, 4> kKeptEfforts{"none", "minimal", "low", "medium"};

constexpr std::array<std::string_view, 4> kManagedNeedles{"helmwise_router", "model_catalog_json",
                                                          "# >>> Helmwise Managed Config",
                                                          "# >>> Mossgate Gateway PoC"};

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
std::vector<Line> classify_lines(const std::string& text, bool* parsed) {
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
  *parsed = doc.ok();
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

const TomlString* string_at(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  return node ? node->as_string() : nullptr;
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
  bool dropped_managed = false;  // a dropped line held one of kManagedNeedles
};

bool has_needle(std::string_view text) {
  for (std::string_view needle : kManagedNeedles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The removal's walk, which the detection shares: what it drops is what
// counts as managed, so a user's comment or value that only mentions the
// provider or the catalog key is neither removed nor detected. With
// `keep_top_level_keys` the top-level model keys stay where they stand, with
// their comments, for an edit that sets them in place; a key given again is
// still dropped, so that text holding it twice stays a document.
ManagedWalk walk_managed_content(std::string_view input, bool keep_top_level_keys = false) {
  ManagedWalk walk;
  std::string text = normalize_line_ends(input);
  // A byte-order mark (editors on Windows like to write one) is not part of
  // the first line's text; it stays in front of whatever is kept.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const bool bom = std::string_view(text).substr(0, 3) == kByteOrderMark;
  if (bom) text.erase(0, kByteOrderMark.size());
  const std::vector<Line> lines = classify_lines(text, &walk.parsed);

  bool inside_managed_table = false;
  bool header_seen = false;
  bool keep_statement = true;
  std::vector<std::string_view> kept_keys;
  std::string out;
  bool first_kept = true;
  for (const Line& line : lines) {
    if (&line != &lines.front()) walk.in_place.push_back('\n');
    if (line.starts_statement) {
      std::string_view t = trim_unicode(line.text);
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
        if (!header_seen) {
          for (std::string_view prefix : kManagedTopLevelPrefixes) {
            if (t.substr(0, prefix.size()) != prefix) continue;
            keep_statement = keep_top_level_keys && !is_one_of_list(prefix, kept_keys);
            if (keep_statement) kept_keys.push_back(prefix);
          }
        }
      }
    }
    if (!keep_statement) {
      walk.dropped_managed = walk.dropped_managed || has_needle(line.text);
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

std::string strip_managed_config_lines(std::string_view input) {
  return walk_managed_content(input).rest;
}

std::string kept_user_config_lines(std::string_view input) {
  return walk_managed_content(input, true).rest;
}

bool codex_config_text_has_managed_content(std::string_view text) {
  ManagedWalk walk = walk_managed_content(text);
  // Without statements the walk cannot tell a comment from a key: the
  // literal search errs on the side of "still managed".
  return walk.parsed ? walk.dropped_managed : has_needle(text);
}

Result<std::string> edit_codex_config_text(std::string_view existing, const InstallState& state,
                                           const std::optional<TokenHelperCommand>& helper) {
  // The user's own top-level model keys stay for the edit to set in place.
  const ManagedWalk walk = walk_managed_content(existing, true);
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

  editor.set_top_level("model", toml_edit::quote(state.model));
  expected.insert_or_assign("model", state.model);
  editor.set_top_level("model_provider", toml_edit::quote(state.providerId));
  expected.insert_or_assign("model_provider", state.providerId);

  const TomlString* effort = string_at(doc, "model_reasoning_effort");
  if (!effort || !is_one_of(std::string_view(effort->get()), kKeptEfforts)) {
    editor.set_top_level("model_reasoning_effort", toml_edit::quote("medium"));
    expected.insert_or_assign("model_reasoning_effort", "medium");
  }

  if (state.modelCatalogPath) {
    editor.set_top_level("model_catalog_json", toml_edit::quote(*state.modelCatalogPath));
    expected.insert_or_assign("model_catalog_json", *state.modelCatalogPath);
  } else {
    editor.remove({"model_catalog_json"});
    expected.erase("model_catalog_json");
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
  const TomlString* provider = string_at(*doc, "model_provider");
  const TomlString* model = string_at(*doc, "model");
  if (!provider || provider->get() != state.providerId) return false;
  if (!model || model->get() != state.model) return false;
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

Result<bool> codex_config_has_managed_content(const std::filesystem::path& codex_config_path) {
  auto read = read_utf8(codex_config_path);
  if (!read) return failure(kCodexConfigReadFailed + read.error());
  if (read->outcome == ReadOutcome::Missing) return false;
  return codex_config_text_has_managed_content(read->text);
}

namespace {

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

constexpr std::array<std::string_view, 4> kSetTopLevelKeys{
    "model", "model_provider", "model_reasoning_effort", "model_catalog_json"};

// What Helmwise writes into `key` over a file that held `original`: the
// routing state's value, or nothing for a key it removes.
std::optional<std::string> value_helmwise_wrote(std::string_view key, const toml::table& original,
                                                const InstallState& wrote) {
  if (key == "model") return wrote.model;
  if (key == "model_provider") return wrote.providerId;
  if (key == "model_catalog_json") return wrote.modelCatalogPath;
  const TomlString* effort = string_at(original, key);
  if (effort && is_one_of(std::string_view(effort->get()), kKeptEfforts)) return effort->get();
  return std::string("medium");
}

bool still_holds(const toml::table& doc, std::string_view key,
                 const std::optional<std::string>& value) {
  const toml::node* node = doc.get(key);
  if (!value) return node == nullptr;
  const TomlString* text = node ? node->as_string() : nullptr;
  return text && text->get() == *value;
}

// The top-level key-value `key` of the document, from its key to the end of
// its value, as its author spelled it.
std::optional<std::string_view> top_level_statement(std::string_view text,
                                                    const toml_edit::Document& doc,
                                                    std::string_view key) {
  for (const toml_edit::Statement& st : doc.statements) {
    if (st.kind == toml_edit::StatementKind::KeyValue && st.table.empty() &&
        st.key == toml_edit::Path{std::string(key)}) {
      return text.substr(st.key_begin, st.value_end - st.key_begin);
    }
  }
  return std::nullopt;
}

bool has_table_header(const toml_edit::Document& doc, const toml_edit::Path& path) {
  for (const toml_edit::Statement& st : doc.statements) {
    if (st.kind == toml_edit::StatementKind::Table && st.key == path) return true;
  }
  return false;
}

// Trimmed at both ends, a byte-order mark staying first.
std::string trimmed_document(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const bool bom = text.substr(0, 3) == kByteOrderMark;
  if (bom) text.remove_prefix(kByteOrderMark.size());
  std::string out(trim_unicode(text));
  if (bom && !out.empty()) out.insert(0, kByteOrderMark);
  return out;
}

}  // namespace

std::optional<std::string> codex_config_text_before_helmwise(std::string_view current,
                                                             std::string_view original,
                                                             const InstallState& wrote) {
  const std::string rest = walk_managed_content(current, true).rest;
  const std::string before_text = normalize_line_ends(original);
  auto before = toml_edit::parse_document(before_text);
  auto now = toml_edit::parse(rest);
  auto editor = toml_edit::Editor::open(rest);
  if (!before || !now || !editor) return std::nullopt;
  for (std::string_view key : kSetTopLevelKeys) {
    if (!still_holds(*now, key, value_helmwise_wrote(key, before->table, wrote))) continue;
    if (auto line = top_level_statement(before_text, *before, key)) {
      editor->set_top_level_statement(key, *line);
    } else {
      editor->remove({std::string(key)});
    }
  }
  const toml_edit::Path providers{"model_providers"};
  if (!has_table_header(*before, providers)) editor->remove_empty_table(providers);
  return trimmed_document(editor->text());
}

Result<bool> remove_managed_codex_settings(const std::filesystem::path& codex_config_path) {
  auto read = read_utf8(codex_config_path);
  if (!read) return failure(kCodexConfigReadFailed + read.error());
  if (read->outcome == ReadOutcome::Missing) return false;
  return replace_config_text(codex_config_path, read->text, strip_managed_config_lines(read->text));
}

Result<bool> restore_codex_settings_before_helmwise(const std::filesystem::path& codex_config_path,
                                                    std::string_view original,
                                                    const InstallState& wrote) {
  auto read = read_utf8(codex_config_path);
  if (!read) return failure(kCodexConfigReadFailed + read.error());
  if (read->outcome == ReadOutcome::Missing) return false;
  // A file that no longer parses is cleaned line by line, as the removal does.
  std::optional<std::string> rest = codex_config_text_before_helmwise(read->text, original, wrote);
  return replace_config_text(codex_config_path, read->text,
                             rest ? *rest : strip_managed_config_lines(read->text));
}

}  // namespace helmwise
