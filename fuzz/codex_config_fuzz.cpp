// The config.toml writer on arbitrary documents: it either refuses with one
// of its own texts or produces a file that parses, routes Codex through the
// gateway, holds the user's content unchanged, and gives back the user's
// text when Helmwise's content is removed again; the detection of managed
// content agrees with that removal.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "setup/codex_config.h"
#include "setup/failure_texts.h"
#include "setup/toml_edit.h"

namespace {

using namespace helmwise;

const InstallState& fuzz_state() {
  static const InstallState state = [] {
    InstallState s;
    s.version = "0.9.16";
    s.providerId = "helmwise_router";
    s.providerDisplayName = "Helmwise \"Router\"";
    s.model = "m\"o\\d\ne\tl#[x]";
    s.gatewayBaseUrl = "http://127.0.0.1:11434/v1";
    s.tokenMode = "static";
    s.wireApi = "responses";
    s.modelCatalogPath = "/home/u/.local/share/Helmwise/runtime/models.json";
    s.installedAt = "1";
    return s;
  }();
  return state;
}

const TokenHelperCommand& fuzz_helper() {
  static const TokenHelperCommand helper{
      "/opt/hel\"m\\wise\n/helmwise", {"--helmwise-token-helper", "/home/u/st'ate\\/config.json"}};
  return helper;
}

const std::string_view kOwned[] = {"helmwise_router",  "local_lmstudio", "local_ollama",
                                   "mossgate_gateway", "custom_noauth",  "mossgate"};

[[noreturn]] void fail() { std::abort(); }

// The content Helmwise does not manage.
void drop_managed(toml::table& doc) {
  for (const char* key :
       {"model", "model_provider", "model_reasoning_effort", "model_catalog_json"}) {
    doc.erase(key);
  }
  if (toml::table* providers = doc["model_providers"].as_table()) {
    for (std::string_view id : kOwned) providers->erase(id);
    if (providers->empty()) doc.erase("model_providers");
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string join_trimmed(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return std::string(trim_unicode(out));
}

// The 1-based line of a top-level key, or 0.
std::size_t key_line(const toml::table& doc, std::string_view key) {
  for (auto&& [k, v] : doc) {
    if (k.str() == key) return k.source().begin.line;
  }
  return 0;
}

void erase_line(std::vector<std::string>& lines, std::size_t line) {
  if (line == 0 || line > lines.size()) fail();
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(line - 1));
}

// Random bytes rarely make a valid document; inputs that start with a byte
// below 8 (no text file does) instead pick statements from pieces that real files hold and that the
// writer has to get right, so that most of them parse.
std::string assemble(const uint8_t* data, size_t size) {
  static const std::vector<std::string> headers{"[model_providers]",
                                                "[model_providers.mine]",
                                                "[model_providers.helmwise_router]",
                                                "[model_providers.mossgate]",
                                                "[model_providers.\"local_ollama\"]",
                                                "[ model_providers . custom_noauth ]",
                                                "[model_providers.mossgate_gateway.auth]",
                                                "[model_providers.helmwise_router.auth]",
                                                "[model_providers.local_lmstudio] # old",
                                                "[profiles.a]",
                                                "[profiles.b] # mine",
                                                "[[hooks.run]]",
                                                "[mcp_servers.docs]",
                                                "[model]",
                                                "[model_catalog_json]",
                                                "[\"quoted\".x]",
                                                "[model_providers.mine.http_headers]",
                                                "[[model_providers]]",
                                                "[model_providers.'user.s']",
                                                "[[model_providers.mossgate.list]]"};
  static const std::vector<std::string> values{
      "model = \"gpt-5\"",
      "model=\"x\"",
      "\"model\" = 'y'",
      "model_provider = \"openai\"",
      "model_catalog_json = \"/x\"",
      "model_reasoning_effort = \"low\"",
      "model_reasoning_effort = \"high\"",
      "model_reasoning_effort = 3",
      "name = \"Mine\"",
      "base_url = \"http://x/v1\"",
      "args = [\n  \"a\", # c\n  [\"b\"],\n]",
      "env = { A = \"1\", B = [1, 2] }",
      "notes = \"\"\"\nmodel = \"x\"\n[model_providers.mossgate]\n# >>> Helmwise Managed "
      "Config\n\"\"\"",
      "lit = '''\n[profiles.a]\n'''",
      "mossgate.name = \"m\"",
      "helmwise_router = { base_url = \"u\" }",
      "model_providers.mine.name = \"m\"",
      "model_providers.local_ollama.name = \"o\"",
      "d = 1979-05-27 07:32:00Z",
      "f = nan",
      "s = \"\"\"\\\n  \u041f\u0440\u0438\"\"\"",
      "x.y.z = 1",
      "k = \"\u00e9\"",
      "model_providers = { a = {} }",
      "model_providers = 1",
      "n = -0.0",
      "t = 07:32:00",
      "i = 0x_1",
      "m = \"\"\"a\"\"\"\"\""};
  static const std::vector<std::string> trivia{"",
                                               "# comment",
                                               "# >>> Helmwise Managed Config",
                                               "# <<< Mossgate Gateway PoC",
                                               "  # indented",
                                               "\t",
                                               "# \u00fc"};
  std::size_t at = 1;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  const uint8_t flags = next();
  std::string out = (flags & 1) ? "\xEF\xBB\xBF" : "";
  const std::string line_break = (flags & 2) ? "\r\n" : "\n";
  const std::size_t count = next() % 24;
  for (std::size_t k = 0; k < count; ++k) {
    uint8_t pick = next();
    const auto& list = pick % 3 == 0 ? headers : pick % 3 == 1 ? values : trivia;
    std::string piece = list[next() % list.size()];
    if (pick & 0x80) piece = "  " + piece;
    out += piece;
    if (k + 1 < count || (flags & 4)) out += line_break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32 * 1024) return 0;
  std::string assembled;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] < 8) {
    assembled = assemble(data, size);
    input = assembled;
  }
  // The file reader refuses text that is not UTF-8 before anything else.
  if (!is_valid_utf8(input)) return 0;

  const std::string rest = strip_managed_config_lines(input);
  auto before = toml_edit::parse(rest);
  // The detection finds nothing in what the removal leaves of a document.
  if (before.ok() && toml_edit::parse(input).ok() && codex_config_text_has_managed_content(rest)) {
    fail();
  }

  auto written = edit_codex_config_text(input, fuzz_state(), fuzz_helper());
  if (!written.ok()) {
    const std::string& e = written.error();
    bool expected = e.starts_with(kCodexConfigNotToml) || e == kCodexProvidersNotTable ||
                    e == kCodexProvidersInline;
    if (!expected) fail();
    return 0;
  }
  const std::string& out = *written;
  if (out.empty() || out.back() != '\n') fail();
  auto after = toml_edit::parse(out);
  if (!after.ok()) fail();
  if (!codex_config_text_matches_state(out, fuzz_state())) fail();

  // Nothing outside the managed keys changed its value: against what the
  // writer kept (the user's own top-level model keys in place), which also
  // parsed. `rest` keeps the source positions for the removal below.
  auto kept = toml_edit::parse(kept_user_config_lines(input));
  if (!kept.ok() || !before.ok()) fail();
  const toml::table& rest_doc = *before;
  toml::table user_before = *kept;
  toml::table user_after = *after;
  const toml::node* effort = rest_doc.get("model_reasoning_effort");
  const bool effort_kept =
      effort && effort->is_string() &&
      (effort->as_string()->get() == "none" || effort->as_string()->get() == "minimal" ||
       effort->as_string()->get() == "low" || effort->as_string()->get() == "medium");
  const toml::node* effort_after = user_after.get("model_reasoning_effort");
  if (!effort_after) fail();
  if (effort_kept ? !toml_edit::same_content(*effort, *effort_after)
                  : effort_after->value<std::string>() != "medium") {
    fail();
  }
  const bool had_providers = rest_doc.contains("model_providers");
  drop_managed(user_before);
  drop_managed(user_after);
  if (!toml_edit::same_content(user_before, user_after)) fail();

  // Byte for byte: taking Helmwise's content out again gives the user's
  // text back, but for the leftovers the removal leaves on purpose (the
  // reasoning effort and an added [model_providers] header). Only checked
  // where the removal alone can find all of our content, that is when the
  // user's text held none of it in spellings the line filter leaves alone.
  for (const char* key : {"model", "model_provider", "model_catalog_json"}) {
    if (rest_doc.contains(key)) return 0;
  }
  // Nor where the filter groups the lines otherwise once the user's own
  // model keys stay (text that is no document but for our content): there
  // the edit's kept text, not `rest`, is what the removal gives back.
  if (strip_managed_config_lines(kept_user_config_lines(input)) != rest) return 0;
  if (const toml::table* providers = rest_doc["model_providers"].as_table()) {
    for (std::string_view id : kOwned) {
      if (providers->contains(id)) return 0;
    }
  }
  if (effort && (!effort->is_value() || effort->source().begin.line != effort->source().end.line)) {
    return 0;
  }
  // A byte-order mark stays in front of the user's kept text, and none is
  // made up. (The user's own top-level model keys stay in the edit but not
  // in `rest`, so a mark the edit keeps for them alone is not `rest`'s.)
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (std::string_view(rest).starts_with(kBom) && !std::string_view(out).starts_with(kBom)) fail();
  if (std::string_view(out).starts_with(kBom) && !input.starts_with(kBom)) fail();
  const std::string removed = strip_managed_config_lines(out);
  auto removed_doc = toml_edit::parse(removed);
  if (!removed_doc.ok()) fail();
  auto without_bom = [&](const std::string& t) {
    return std::string_view(t).starts_with(kBom) ? t.substr(kBom.size()) : t;
  };
  std::vector<std::string> removed_lines = lines_of(without_bom(removed));
  std::vector<std::string> rest_lines = lines_of(without_bom(rest));
  std::vector<std::size_t> drop;
  if (!had_providers) {
    const toml::node* header = removed_doc->get("model_providers");
    if (!header) fail();
    drop.push_back(header->source().begin.line);
  }
  if (!effort_kept) {
    drop.push_back(key_line(*removed_doc, "model_reasoning_effort"));
    if (effort) erase_line(rest_lines, key_line(rest_doc, "model_reasoning_effort"));
  }
  std::sort(drop.rbegin(), drop.rend());
  for (std::size_t line : drop) erase_line(removed_lines, line);
  if (join_trimmed(removed_lines) != join_trimmed(rest_lines)) fail();
  return 0;
}
