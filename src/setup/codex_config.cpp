#include "setup/codex_config.h"

#include <array>
#include <cerrno>

#include "common/atomic_write.h"
#include "common/state_read.h"
#include "common/utf8.h"
#include "os/fs.h"
#include "setup/gateway_secret.h"
#include "setup/paths.h"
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

// The file as UTF-8 text, or Missing; the failure is the system's message
// (a FIFO or device is refused at once, not read forever).
Result<ReadResult> read_utf8(const std::filesystem::path& path) {
  auto raw = read_state_file(path, kModelCatalogCap);
  if (!raw) {
    if (raw.error() == os::error_text(ENOENT)) return ReadResult{};
    return std::move(raw).take_failure();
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
// provider or the catalog key is neither removed nor detected.
ManagedWalk walk_managed_content(std::string_view input) {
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
  std::string out;
  bool first_kept = true;
  for (const Line& line : lines) {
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
            if (t.substr(0, prefix.size()) == prefix) keep_statement = false;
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
    first_kept = false;
  }
  walk.rest = std::string(trim_unicode(out));
  if (bom && !walk.rest.empty()) walk.rest.insert(0, kByteOrderMark);
  return walk;
}

}  // namespace

std::string strip_managed_config_lines(std::string_view input) {
  return walk_managed_content(input).rest;
}

bool codex_config_text_has_managed_content(std::string_view text) {
  ManagedWalk walk = walk_managed_content(text);
  // Without statements the walk cannot tell a comment from a key: the
  // literal search errs on the side of "still managed".
  return walk.parsed ? walk.dropped_managed : has_needle(text);
}

Result<std::string> edit_codex_config_text(std::string_view existing, const InstallState& state,
                                           const std::optional<TokenHelperCommand>& helper) {
  const std::string rest = strip_managed_config_lines(existing);
  toml::table doc;
  if (!rest.empty()) {
    auto parsed = toml_edit::parse(rest);
    if (!parsed) return failure("现有 Codex 配置不是有效 TOML: " + parsed.error());
    doc = std::move(*parsed);
  }
  auto opened = toml_edit::Editor::open(rest);
  if (!opened)
    return failure("写入前校验 Codex 配置失败: 无法按原样保留现有内容（" + opened.error() + "）");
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

  if (doc.contains("model_providers")) {
    if (!standard_table_at(doc, "model_providers")) {
      return failure("Codex model_providers 必须是 TOML 表");
    }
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
  if (needs_auth && !helper) return failure("缺少 Token Helper 配置");
  const std::optional<TokenHelperCommand> auth = needs_auth ? helper : std::nullopt;
  editor.add_tables_under({"model_providers"}, provider_lines(state, auth));
  expected_providers.insert_or_assign(kProviderTable, provider_table(state, auth));

  std::string text = editor.text();
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  auto back = toml_edit::parse(text);
  if (!back) return failure("写入前校验 Codex 配置失败: " + back.error());
  if (!toml_edit::same_content(*back, expected)) {
    return failure("写入前校验 Codex 配置失败: 改写结果与预期内容不一致");
  }
  return text;
}

Status write_codex_config(const std::filesystem::path& codex_config_path, const InstallState& state,
                          const std::optional<TokenHelperCommand>& helper) {
  if (codex_config_path.has_parent_path()) {
    // Whoever can write into Codex's folder can name its token helper.
    if (Status made = os::create_private_folders(codex_config_path.parent_path()); !made) {
      return failure("创建 Codex 配置目录失败: " + made.error());
    }
  }
  auto existing = read_utf8(codex_config_path);
  if (!existing) return failure("读取 Codex 配置失败: " + existing.error());
  auto text = edit_codex_config_text(existing->text, state, helper);
  if (!text) return std::move(text).take_failure();
  if (auto written = write_file_atomically(codex_config_path, *text); !written) {
    return failure("写入 Codex 配置失败: " + written.error());
  }
  return {};
}

Result<TokenHelperCommand> build_token_helper_command(const std::filesystem::path& state_dir,
                                                      std::string_view gateway) {
  auto exe = os::current_executable();
  if (!exe) return failure("定位 Helmwise失败: " + exe.error());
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
  if (!read) return failure("读取 Codex 配置失败: " + read.error());
  if (read->outcome == ReadOutcome::Missing) return false;
  return codex_config_text_has_managed_content(read->text);
}

Result<bool> remove_managed_codex_settings(const std::filesystem::path& codex_config_path) {
  auto read = read_utf8(codex_config_path);
  if (!read) return failure("读取 Codex 配置失败: " + read.error());
  if (read->outcome == ReadOutcome::Missing) return false;
  const std::string rest = strip_managed_config_lines(read->text);
  if (rest == trim_unicode(read->text)) return false;
  if (!rest.empty()) {
    if (auto written = write_file_atomically(codex_config_path, rest + "\n"); !written) {
      return failure("重写 Codex 配置失败: " + written.error());
    }
    return true;
  }
  if (Status removed = os::remove_entry(codex_config_path); !removed) {
    return failure("删除 Codex 配置失败: " + removed.error());
  }
  if (codex_config_path.has_parent_path()) {
    // Succeeds only when nothing else is left in the folder.
    (void)os::remove_entry(codex_config_path.parent_path());
  }
  return true;
}

}  // namespace helmwise
