/*
 * Exercises the code that puts Helmwise's settings into Codex's config.toml and takes them out
 * again. Text-level functions are fed strings, file-level ones work in a temporary home, and both
 * draw on the same InstallState and TokenHelperCommand test values. The usual path is to edit or
 * write, match the text against the state, detect managed content, then remove it or give back
 * what the user had. HelmwiseValues tells the removal what a state wrote, such as a catalog path
 * it could not recognise by itself. Golden files hold the texts of the full cycle, and a scoped
 * fault hook makes single file system steps fail.
 */
#include "setup/codex_config.h"
#include "common/failure_texts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_write.h"
#include "common/utf8.h"
#include "os/fs.h"
#include "setup/failure_texts.h"
#include "setup/toml_edit.h"
#include "support/fault_hook.h"
#include "support/setup_fixture.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;

// A gateway can name a model anything; paths can hold anything but NUL.
InstallState hostile_state() {
  InstallState s = test::settings_file_state();
  // Written without escaping, this value would close its string, open a table of its own and
  // comment out the rest. The base URL below tries the same with a second base_url key, and the
  // catalog path mixes a quote, a backslash and a line break.
  s.model = "evil\"model\\\n[model_providers.x]\n#";
  s.providerDisplayName = "Helmwise \"Router\"";
  s.gatewayBaseUrl = "http://127.0.0.1:1/v1\"\nbase_url = \"http://evil/v1";
  s.modelCatalogPath = "/home/u/we\"ird\\dir\n/models.json";
  return s;
}

TokenHelperCommand hostile_helper() {
  // The golden test reads args[1] back from the written file, so the state file's path must stay
  // the second argument.
  return {"/opt/hel\"m\\wise\n/helmwise",
          {"--helmwise-token-helper", "/home/u/we\"ird\\dir\n/config.json"}};
}

// Gives nothing for a file that is not there, which lets the "missing" case start without a
// config. The folder is found through __FILE__, so the sources must still lie where they were
// compiled when the test runs.
std::optional<std::string> fixture(const std::string& name) {
  fs::path path = fs::path(__FILE__).parent_path() / "fixtures" / "codex_config" / name;
  if (!fs::exists(path)) return std::nullopt;
  return test::read_text(path);
}

fs::path config_path(const test::TempHome& home) { return home.home() / ".codex" / "config.toml"; }

// Fails the named step of the file system layer for one path.
test::ScopedFaultHook::Hook fail_on(std::string step, fs::path path) {
  // The hook outlives this call, so it owns its copies of step and path. A non-zero result is the
  // errno the step fails with, and 0 lets it go ahead. Both step and path must match, which keeps
  // other files out of the fault.
  return [step = std::move(step), path = std::move(path)](std::string_view st, const fs::path& p) {
    return st == step && p == path ? EIO : 0;
  };
}

// ---- golden files ------------------------------------------------------------

TEST(CodexConfigGolden, WriteRewriteAndRemove) {
  // Runs the full cycle against up to three files: the config before, after the write and after
  // the removal. The removal has a golden of its own because it deletes the managed top-level keys
  // and does not bring back values that the write replaced.
  struct Case {
    const char* name;
    bool hostile;
  };
  const Case cases[] = {
      {"missing", false},
      {"legacy_only", false},
      {"user_config", false},
      {"crlf", false},
      {"dotted_keys", false},
      {"quoted_headers", false},
      {"after_owned_table", false},
      {"multiline_strings", false},
      {"toml_1_1", false},  // what TOML 1.1 added to the grammar
      {"hostile", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const InstallState state = c.hostile ? hostile_state() : test::settings_file_state();
    const TokenHelperCommand helper = c.hostile ? hostile_helper() : test::settings_file_helper();
    const std::optional<std::string> before = fixture(name + ".before.toml");
    const std::optional<std::string> after = fixture(name + ".after.toml");
    const std::optional<std::string> removed = fixture(name + ".removed.toml");
    // The before file may be absent, but without the other two there is nothing to compare with.
    ASSERT_TRUE(after && removed);

    test::TempHome home;
    const fs::path config = config_path(home);
    if (before) test::write_text(config, *before);

    auto written = write_codex_config(config, state, helper);
    ASSERT_TRUE(written.ok()) << written.error();
    const std::string text = test::read_text(config);
    EXPECT_EQ(text, *after);
    // Equality with the golden does not prove that the text is TOML, so it is parsed as well; the
    // parsed tree then serves the value checks below.
    auto parsed = toml_edit::parse(text);
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_TRUE(codex_config_matches_state(config, state));
    EXPECT_EQ(*codex_config_has_managed_content(config), true);

    // The values went in as strings: they read back exactly.
    ASSERT_TRUE(parsed.ok());
    // For the hostile case this is the real test of the escaping: a quote or line break that
    // slipped through would cut the value short or make a different key.
    auto& auth = *(*parsed)["model_providers"]["helmwise_router"]["auth"].as_table();
    EXPECT_EQ(auth["command"].value<std::string>(), helper.command);
    EXPECT_EQ(auth["args"][1].value<std::string>(), helper.args[1]);
    EXPECT_EQ((*parsed)["model_catalog_json"].value<std::string>(), *state.modelCatalogPath);
    EXPECT_EQ((*parsed)["model_providers"]["helmwise_router"]["name"].value<std::string>(),
              state.providerDisplayName);

    // Writing the same state again changes nothing: the managed keys are set
    // where they stand, and no header is added twice.
    ASSERT_TRUE(write_codex_config(config, state, helper).ok());
    const std::string second = test::read_text(config);
    EXPECT_EQ(second, text);
    auto reparsed = toml_edit::parse(second);
    ASSERT_TRUE(reparsed.ok()) << reparsed.error();
    // Compares the two trees as well as the bytes, and the third write below shows that the text
    // has settled.
    EXPECT_TRUE(toml_edit::same_content(*reparsed, *parsed));
    ASSERT_TRUE(write_codex_config(config, state, helper).ok());
    EXPECT_EQ(test::read_text(config), second);

    // The hostile catalog lies outside Helmwise's folder: the routing state
    // tells it for Helmwise's.
    HelmwiseValues known;
    known.add(state);
    auto changed = remove_managed_codex_settings(config, known);
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_TRUE(*changed);
    // The removed text is compared before the detection runs, and the detection gets the same
    // known values. Without them it would judge the hostile catalog by its path alone.
    EXPECT_EQ(test::read_text(config), *removed);
    EXPECT_EQ(*codex_config_has_managed_content(config, known), false);
  }
}

// ---- the line filter ---------------------------------------------------------

TEST(StripManagedConfigLines, Rules) {
  // The result is trimmed as a whole, so no expected text ends in a line break even where the
  // input does. The table covers both sides of each limit: what must go, and what looks managed
  // but must stay.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Table name, key and place decide. In the second case [model_providers.mossgate] starts the
  // removal and [model_providers.keep] ends it, so the name, the note and the blank line between
  // them go. Without known values, a catalog line goes when its path ends in
  // Helmwise/runtime/models.json; models.json.bak and a path under .codex stay.
  // model_reasoning_effort stays in place even before the first header.
  const Case cases[] = {
      {"markers anywhere, trimmed",
       "[a]\n  # >>> Helmwise Managed Config\nx = 1\n# <<< Mossgate Gateway PoC\t\n"
       "# >>> Mossgate Gateway PoC\n# <<< Helmwise Managed Config",
       "[a]\nx = 1"},
      {"owned table up to the next header, comments and blanks included",
       "k = 1\n[model_providers.mossgate]\nname = \"m\"\n# note\n\n[model_providers.keep]\nx = 2",
       "k = 1\n[model_providers.keep]\nx = 2"},
      {"a user's header with a comment after an owned table stays with its keys",
       "[model_providers.local_lmstudio.auth]\ncommand = \"c\"\n[profiles.a] # mine\nmodel = "
       "\"o3\"",
       "[profiles.a] # mine\nmodel = \"o3\""},
      {"an array-of-tables header ends the owned table",
       "[model_providers.custom_noauth]\nx = 1\n[[hooks.run]]\ncmd = \"a\"",
       "[[hooks.run]]\ncmd = \"a\""},
      {"an owned header with a comment is not the filter's",
       "[model_providers.mossgate] # old\nname = \"m\"",
       "[model_providers.mossgate] # old\nname = \"m\""},
      {"top-level model keys before the first header only, exact spelling only",
       "model = \"a\"\nmodel_provider = \"p\"\n"
       "model_catalog_json = \"/h/.local/share/Helmwise/runtime/models.json\"\nmodel_providers = "
       "{}\n"
       "model_reasoning_effort = \"high\"\n[p]\nmodel = \"x\"\nmodel_catalog_json = \"y\"",
       "model_providers = {}\nmodel_reasoning_effort = \"high\"\n[p]\nmodel = \"x\"\n"
       "model_catalog_json = \"y\""},
      // A catalog of the user's own (a local model server's) is theirs,
      // also in text that does not parse.
      {"a catalog elsewhere stays",
       "model_catalog_json = \"/root/.codex/model_catalog.json\"\n"
       "model_catalog_json = \"/h/Helmwise/runtime/models.json.bak\"\n[t]",
       "model_catalog_json = \"/root/.codex/model_catalog.json\"\n"
       "model_catalog_json = \"/h/Helmwise/runtime/models.json.bak\"\n[t]"},
      {"broken text: a catalog judged by its own line",
       "model_catalog_json = 'C:/x/Helmwise/runtime/models.json'\n"
       "model_catalog_json = \"/root/.codex/model_catalog.json\"\n= broken",
       "model_catalog_json = \"/root/.codex/model_catalog.json\"\n= broken"},
      {"a key without a blank before \"=\" stays", "model=\"a\"\n[t]", "model=\"a\"\n[t]"},
      {"line ends become LF, the whole is trimmed", "\r\n\r\na = 1\r\nb = 2\rc = 3\r\n\r\n ",
       "a = 1\nb = 2\nc = 3"},
      {"empty", "", ""},
      // In a document that parses, lines inside a multi-line value belong
      // to it: they are neither markers nor headers nor keys.
      {"multi-line strings keep their lines",
       "notes = \"\"\"\nmodel = \"x\"\n# >>> Helmwise Managed Config\n[model_providers.mossgate]\n"
       "\"\"\"\nmodel = \"y\"\n[t]\nv = '''\n[model_providers.local_ollama]\n'''",
       "notes = \"\"\"\nmodel = \"x\"\n# >>> Helmwise Managed Config\n[model_providers.mossgate]\n"
       "\"\"\"\n[t]\nv = '''\n[model_providers.local_ollama]\n'''"},
      {"a managed key's multi-line value goes with it", "model = \"\"\"\nmulti\n\"\"\"\nother = 1",
       "other = 1"},
      {"a nested array line inside an owned table is not a header",
       "[model_providers.mossgate]\nargs = [\n  [\"a\"]\n]\n[keep]", "[keep]"},
      // Text that does not parse is taken line by line.
      {"broken text, line by line", "notes = \"\"\"\nmodel = \"x\"\n\"\"\"\n= broken",
       "notes = \"\"\"\n\"\"\"\n= broken"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_managed_config_lines(c.in), c.out) << c.name;
  }
}

// ---- the writer --------------------------------------------------------------

TEST(WriteCodexConfig, ReasoningEffort) {
  // Four efforts are kept: none, minimal, low and medium. Others become "medium", be it a higher
  // effort, another letter case, a number or an array. A kept value keeps its spelling too, as
  // 'low' with single quotes and a comment shows.
  struct Case {
    const char* value;
    const char* written;
  };
  const Case cases[] = {
      {"\"none\"", "\"none\""},    {"\"minimal\"", "\"minimal\""},
      {"\"low\"", "\"low\""},      {"\"medium\"", "\"medium\""},
      {"\"high\"", "\"medium\""},  {"\"xhigh\"", "\"medium\""},
      {"\"Low\"", "\"medium\""},   {"3", "\"medium\""},
      {"[\"low\"]", "\"medium\""}, {"'low'  # mine", "'low'  # mine"},
  };
  for (const Case& c : cases) {
    std::string before = std::string("a = 1\nmodel_reasoning_effort = ") + c.value + "\nb = 2\n";
    auto text =
        edit_codex_config_text(before, test::settings_file_state(), test::settings_file_helper());
    ASSERT_TRUE(text.ok()) << text.error();
    // The key keeps its place between the user's keys.
    std::string expected =
        std::string("a = 1\nmodel_reasoning_effort = ") + c.written + "\nb = 2\nmodel = ";
    // Compares just the start of the text. It ends in "model = " to show that the keys the write
    // adds come after the user's last top-level key, here b = 2, and not between the user's own.
    EXPECT_EQ(text->substr(0, expected.size()), expected) << c.value;
  }
}

TEST(WriteCodexConfig, RefusalsLeaveTheFileUntouched) {
  // Each row is a file the writer must turn down as it stands, because it cannot add its provider
  // table there, cannot read the text, or lacks the helper that the state's token mode calls for.
  struct Case {
    const char* name;
    std::string before;
    bool with_helper;
    std::string error;  // exact, or the prefix when it ends in ": "
  };
  // An inline table gets an error of its own, apart from a plain value or an array of tables: it
  // is a table, but one that a later [model_providers.x] header may not extend. The byte FF cannot
  // occur in UTF-8, so that row fails as a read and not as a parse.
  const Case cases[] = {
      {"inline table", "model_providers = { mine = { name = \"m\" } }\n", true,
       kCodexProvidersInline},
      {"plain value", "model_providers = \"x\"\n", true, kCodexProvidersNotTable},
      {"array of tables", "[[model_providers]]\nname = \"m\"\n", true, kCodexProvidersNotTable},
      {"invalid TOML", "a = \n", true, kCodexConfigNotToml},
      {"duplicate key", "[t]\na = 1\na = 2\n", true, kCodexConfigNotToml},
      // toml++ 3.3 asserts on these; they must be refused before parsing.
      {"a header that does not start like a key", "[ !]\n", true, kCodexConfigNotToml},
      {"an array closed by a brace", "a = [}]\n", true, kCodexConfigNotToml},
      {"not UTF-8", "a = \"\xff\"\n", true, kCodexConfigReadFailed},
      {"a key without its helper", "a = 1\n", false, kTokenHelperMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    const fs::path config = config_path(home);
    test::write_text(config, c.before);
    auto helper = c.with_helper ? std::optional(test::settings_file_helper()) : std::nullopt;
    auto written = write_codex_config(config, test::settings_file_state(), helper);
    ASSERT_FALSE(written.ok());
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(written.error().starts_with(c.error)) << written.error();
      // A text ending in ": " promises a detail after it, so the bare prefix would not do.
      EXPECT_GT(written.error().size(), c.error.size());
    } else {
      EXPECT_EQ(written.error(), c.error);
    }
    // Checked after each refusal, as the writer must decide before it touches the file.
    EXPECT_EQ(test::read_text(config), c.before);
  }
}

TEST(WriteCodexConfig, FileSystemFailures) {
  test::TempHome home;
  const fs::path config = config_path(home);
  test::write_text(config, "a = 1\n");
  {
    // The new text takes the config's place by a rename, so a failure at that step must leave the
    // old content whole. The braces end the fault before the file is read back.
    test::ScopedFaultHook fault(fail_on("rename", config));
    auto written =
        write_codex_config(config, test::settings_file_state(), test::settings_file_helper());
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().starts_with(kCodexConfigWriteFailed)) << written.error();
  }
  EXPECT_EQ(test::read_text(config), "a = 1\n");
  {
    // An unreadable config must stop the write. Taken for a missing one, it would be replaced and
    // the user's settings lost.
    test::ScopedFaultHook fault(fail_on("read", config));
    auto written =
        write_codex_config(config, test::settings_file_state(), test::settings_file_helper());
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), kCodexConfigReadFailed + os::error_text(EIO));
  }
  // The folder cannot be made where a file stands.
  test::write_text(home.root() / "blocker", "");
  auto written = write_codex_config(home.root() / "blocker" / "config.toml",
                                    test::settings_file_state(), test::settings_file_helper());
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().starts_with(kCodexConfigDirFailed)) << written.error();
}

// Whoever can write into Codex's folder can name its token helper: a folder
// the write makes is the user's alone whatever the umask.
TEST(WriteCodexConfig, MakesAMissingCodexFolderPrivate) {
  test::TempHome home;
  const fs::path config = home.root() / "custom" / "codex" / "config.toml";
  // With a mask of 0 the requested mode goes through unchanged, so a folder made with the usual
  // 0777 would show up as such. The mask belongs to the whole process, so it is put back before
  // the first assertion can leave the test.
  const mode_t old_mask = ::umask(000);
  auto written =
      write_codex_config(config, test::settings_file_state(), test::settings_file_helper());
  ::umask(old_mask);
  ASSERT_TRUE(written.ok()) << written.error();
  // The write makes two levels here, codex and custom above it, and both must be private.
  for (const fs::path& folder : {config.parent_path(), config.parent_path().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // The mask drops the file type bits and keeps the permission and special bits, so 0700 must
    // fit exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST(WriteCodexConfig, TokenModeNoneAndNoCatalog) {
  // Token mode "none" needs no helper, so std::nullopt is accepted here although the same call is
  // refused for a state with a key. A state without a catalog must also clear the catalog key that
  // an earlier write left behind.
  InstallState state = test::settings_file_state();
  state.tokenMode = "none";
  state.modelCatalogPath.reset();
  // Spellings the line filter leaves alone; the edit removes them.
  auto text = edit_codex_config_text(
      "model_catalog_json=\"/old/models.json\"\n[model_providers.helmwise_router.auth]\n"
      "command = \"/old\"\n",
      state, std::nullopt);
  ASSERT_TRUE(text.ok()) << text.error();
  // The whole text is compared to fix the layout: top-level keys first, since after a header they
  // would belong to that table, then the parent header, then the provider's table without an auth
  // table.
  EXPECT_EQ(*text,
            "model = \"qwen3-coder:30b\"\n"
            "model_provider = \"helmwise_router\"\n"
            "model_reasoning_effort = \"medium\"\n"
            "\n"
            "[model_providers]\n"
            "\n"
            "[model_providers.helmwise_router]\n"
            "name = \"Helmwise Router\"\n"
            "base_url = \"http://127.0.0.1:11434/v1\"\n"
            "wire_api = \"responses\"\n");
  EXPECT_TRUE(codex_config_text_matches_state(*text, state));
  // A helper given for token mode "none" is not written either.
  auto with_helper = edit_codex_config_text("", state, test::settings_file_helper());
  ASSERT_TRUE(with_helper.ok());
  EXPECT_EQ(*with_helper, *text);
}

TEST(WriteCodexConfig, TablesNamedLikeTopLevelKeysAreReplaced) {
  // TOML cannot hold a table and a value under one name, so [model], [model.sub] and
  // [model_catalog_json] must go before the keys can be written. The new keys land after x = 1,
  // ahead of the first remaining header, and [keep] stays untouched.
  auto text = edit_codex_config_text(
      "x = 1\n[model]\nname = \"a\"\n[model.sub]\n[model_catalog_json]\n[keep]\ny = 2\n",
      test::settings_file_state(), test::settings_file_helper());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_TRUE(text->starts_with("x = 1\nmodel = \"qwen3-coder:30b\"\n")) << *text;
  EXPECT_NE(text->find("\n[keep]\ny = 2\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("[model]"), std::string::npos) << *text;
  EXPECT_TRUE(codex_config_text_matches_state(*text, test::settings_file_state()));
}

// The grammar check in front of toml++ must not refuse valid documents, and
// the edit must leave every one of them as it was.
TEST(WriteCodexConfig, KeepsEveryFormOfValidToml) {
  // Each text holds valid TOML from one corner of the grammar, such as dates, string forms,
  // numbers, nested arrays, inline tables, quoted keys, headers, comments and line ends. None of
  // them holds a managed key or table, so the edit has no reason to change one.
  const std::string documents[] = {
      "d1 = 1979-05-27 07:32:00Z\nd2 = 1979-05-27T00:32:00.999999-07:00\nd3 = 1979-05-27\n"
      "t1 = 00:32:00.5\nld = 1979-05-27t07:32:00",
      "s = \"tab\\there \\\"q\\\" \\\\ \\u00e9 \\U0001F600 é\"\nl = 'C:\\Users\\nodejs'\n"
      "q = 'quoted \"value\"'",
      "m = \"\"\"\nRoses are red\n  Violets are blue\"\"\"\nm2 = \"\"\"a \\\n     b \\\n\n  "
      "c\"\"\"\n"
      "m3 = \"\"\"two quotation marks: \"\". Simple.\"\"\"\nm4 = \"\"\"\"quoted,\" she "
      "said.\"\"\"\"\n"
      "m5 = \"\"\"\\\"\"\"\\\"\"\"\"\"\"",
      "l1 = '''I [dw]on't need \\d{2} apples'''\nl2 = '''\nThe first newline is\ntrimmed.\n'''\n"
      "l3 = ''''That,' she said, 'is pointless.''''",
      // After a line-ending backslash toml++ 3.3 misclassifies these letters.
      "c = \"\"\"\\\n   Привет, мир, é, ß\"\"\"",
      "i = [+99, 42, 0, -17, 1_000, 5_349_221, 0xDEADBEEF, 0xdead_beef, 0o755, 0b1101_0110]\n"
      "f = [+1.0, 3.1415, -0.01, 5e+22, 1e06, -2E-2, 6.626e-34, 224_617.445_991, -0.0, inf, -inf, "
      "nan, +nan]\nb = [true, false]",
      "a = [\n  [1, 2], # a comment\n  [\"x\", 'y'],\n  [{ k = 1 }],\n\n]\ne = []\nn = [ ]",
      "p = { name = { first = \"Tom\", last = \"Preston-Werner\" }, point = { x = 1, y = [1,\n 2] "
      "} }\n"
      "e = {}",
      "\"\" = 1\n\"ʎǝʞ\" = \"value\"\n'key2' = 2\n1234 = 3\nbare-key_1 = 4\nsite.\"google.com\" = "
      "true\n"
      "fruit . color = \"yellow\"\n3.14159 = \"pi\"\n\"a\\u0062\" = 5",
      "[dog.\"tater.man\"]\ntype.name = \"pug\"\n[ j . \"ʞ\" . 'l' ]\n[[products]]\n[[products]]\n"
      "sku = 284758393\n[[fruits]]\n[fruits.physical]\n[[fruits.varieties]]",
      "# ü é Привет\tcomment\nx = 1 # trailing ü\n\t# indented\n",
      "w = 1\r\n[v]\r\nx = \"\"\"a\r\nb\"\"\"\r\n",
  };
  for (const std::string& body : documents) {
    // The header puts the text's first keys into a user's table. The edit must then place its
    // top-level keys in front of [t] and its own tables clear of the text, which stays in one
    // piece for the search below.
    const std::string doc = "[t]\n" + body;
    // Parsing first tells a document that the grammar check refuses from one that the edit spoils.
    auto parsed = toml_edit::parse(doc);
    ASSERT_TRUE(parsed.ok()) << parsed.error() << "\n" << doc;
    auto text =
        edit_codex_config_text(doc, test::settings_file_state(), test::settings_file_helper());
    ASSERT_TRUE(text.ok()) << text.error() << "\n" << doc;
    // CR LF becomes LF; the rest stays as written.
    EXPECT_NE(text->find(strip_managed_config_lines(doc)), std::string::npos) << *text;
  }
}

// The parse shields toml++ from letters it misclassifies and gives them back.
TEST(TomlParse, LettersOutsideAsciiComeBackUnchanged) {
  // The letters stand in a multi-line string after a line-ending backslash, in a quoted key, in a
  // header and in an array. U+F0A1 lies in the Private Use Area: a letter of that kind in the
  // user's own text has to come back as itself too.
  auto doc = toml_edit::parse(
      "c = \"\"\"\\\n   Привет, é\"\"\"\n\"ключ\u00e9\" = 'ß'\n[\"таблица\"]\nk = [\"\uf0a1\"]\n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ((*doc)["c"].value<std::string>(), "Привет, é");
  EXPECT_EQ((*doc)["ключé"].value<std::string>(), "ß");
  EXPECT_EQ((*doc)["таблица"]["k"][0].value<std::string>(), "\uf0a1");
  auto broken = toml_edit::parse("a = 1\nключ = 2\n");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "expected a bare key or a quoted key at line 2 column 1");
}

TEST(WriteCodexConfig, ByteOrderMarkStaysFirst) {
  // The mark counts only as the first three bytes of a file. Keys set or added at the top must
  // therefore go behind it, or the mark would end up in the middle of the text.
  const std::string bom = "\xEF\xBB\xBF";
  auto text = edit_codex_config_text(bom + "model = \"old\"\n[t]\nx = 1\n",
                                     test::settings_file_state(), test::settings_file_helper());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_TRUE(text->starts_with(bom + "model = \"qwen3-coder:30b\"\nmodel_provider = ")) << *text;
  EXPECT_TRUE(codex_config_text_matches_state(*text, test::settings_file_state()));
  // The filter takes out the model keys and the provider's tables but leaves the effort and the
  // bare [model_providers] header, which the text alone does not show to be Helmwise's.
  EXPECT_EQ(strip_managed_config_lines(*text),
            bom + "model_reasoning_effort = \"medium\"\n[t]\nx = 1\n\n[model_providers]");
}

// The user's own top-level model keys are set where they stand: only the
// value changes, the comment after it and the lines around it stay.
TEST(WriteCodexConfig, SetsTheUsersTopLevelKeysWhereTheyStand) {
  // Keys that exist keep their line, and missing ones are added below. In the first case the
  // catalog stands before the effort because the user had a catalog line and no effort; in the
  // second both are new and the effort comes first.
  struct Case {
    const char* name;
    std::string before;
    std::string top;  // the new text up to its first header
  };
  const std::string catalog =
      "model_catalog_json = \"/home/u/.local/share/Helmwise/runtime/models.json\"";
  const Case cases[] = {
      {"comments, indentation and order kept",
       "approval_policy = \"never\"\nmodel = \"gpt-5\"   # my favourite model\n"
       "  model_provider = \"duck\" # mine\nmodel_catalog_json = \"/mine.json\" # own catalog\n"
       "[t]\nx = 1\n",
       "approval_policy = \"never\"\nmodel = \"qwen3-coder:30b\"   # my favourite model\n"
       "  model_provider = \"helmwise_router\" # mine\n" +
           catalog + " # own catalog\nmodel_reasoning_effort = \"medium\"\n"},
      // Text holding a key twice would not parse: the later one goes.
      {"an earlier version's block below the user's own model",
       "model = \"o3\"  # mine\n# >>> Mossgate Gateway PoC\nmodel = \"llama3\"\n"
       "model_provider = \"mossgate_gateway\"\n# <<< Mossgate Gateway PoC\n"
       "[model_providers.mossgate_gateway]\nname = \"M\"\n",
       "model = \"qwen3-coder:30b\"  # mine\nmodel_provider = \"helmwise_router\"\n"
       "model_reasoning_effort = \"medium\"\n" +
           catalog + "\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text =
        edit_codex_config_text(c.before, test::settings_file_state(), test::settings_file_helper());
    ASSERT_TRUE(text.ok()) << text.error();
    // Cuts after the line break in front of the first header, so the top ends in "\n". In the
    // second case a blank line comes before that header, which is why its expected text ends in
    // two.
    EXPECT_EQ(text->substr(0, text->find("\n[") + 1), c.top);
    EXPECT_TRUE(codex_config_text_matches_state(*text, test::settings_file_state()));
    // Another gateway and model: only the managed values change.
    InstallState other = test::settings_file_state();
    other.model = "gpt-oss:120b";
    auto again = edit_codex_config_text(*text, other, test::settings_file_helper());
    ASSERT_TRUE(again.ok()) << again.error();
    std::string expected = *text;
    // The old model name is 15 characters long. One replacement in the first text must give the
    // second text exactly, so a moved key, a lost comment or a repeated header would show.
    expected.replace(expected.find("qwen3-coder:30b"), 15, "gpt-oss:120b");
    EXPECT_EQ(*again, expected);
  }
}

// Uses the same state that the tests write with, so the removal knows the catalog path and other
// values of that write as Helmwise's.
HelmwiseValues settings_file_values() {
  HelmwiseValues known;
  known.add(test::settings_file_state());
  return known;
}

// The lifecycle's give-back: what a setup replaced in the top-level keys
// comes back as the user wrote it, from the file before Helmwise.
TEST(CodexConfigTextBeforeHelmwise, ASetupAndItsGiveBackLeaveTheFileAsItWas) {
  const std::string bom = "\xEF\xBB\xBF";
  // The rows cover spellings that the line filter passes over (model="o3" without blanks), a value
  // the write replaces (effort 3 becomes "medium"), Windows line ends, a byte order mark, and a
  // [model_providers] header that the user wrote or did not write. What the write adds must vanish
  // again, and the user's own header with its comment must not.
  const std::string originals[] = {
      "model=\"o3\"  # spelled my way\nmodel_catalog_json='/mine.json'\n[t]\nx = 1\n",
      "model_reasoning_effort = 'low' # cheap\nmodel_provider = \"openai\"\n",
      "model_reasoning_effort = 3\n[profiles.a]\nmodel = \"o3\"\n",
      "model = \"o3\"\r\n\r\n[t]\r\nx = 1\r\n",
      bom + "model = \"o3\"\n[t]\n",
      "[model_providers]\n# mine\n\n[model_providers.x]\nname = \"x\"\n",
      "[model_providers.x]\nname = \"x\"\n",
      "notify = [\"a\"]\n",
  };
  for (const std::string& original : originals) {
    SCOPED_TRACE(original);
    auto routed =
        edit_codex_config_text(original, test::settings_file_state(), test::settings_file_helper());
    ASSERT_TRUE(routed.ok()) << routed.error();
    // Takes three things: the routed text, the texts from before Helmwise, and the values that
    // mark content as Helmwise's. The result is empty when the routed text cannot be worked on, so
    // it is checked before use.
    auto back = codex_config_text_before_helmwise(*routed, {original}, settings_file_values());
    ASSERT_TRUE(back.has_value());
    // Line ends become "\n" and the whole is trimmed, as every removal does.
    std::string as_written = original;
    std::erase(as_written, '\r');
    EXPECT_EQ(*back, trim_unicode(as_written));
    // A give-back that restored the user's lines but left a trace of Helmwise would still count as
    // connected.
    EXPECT_FALSE(codex_config_text_has_managed_content(*back)) << *back;
  }
}

TEST(CodexConfigTextBeforeHelmwise, OnlyWhatStillHoldsHelmwisesContent) {
  // The provider's table as a write leaves it, without auth. Rows append it as the last table, so
  // it can be cut off without touching what stands above.
  const std::string router =
      "[model_providers.helmwise_router]\nname = \"Helmwise Router\"\n"
      "base_url = \"http://127.0.0.1:11434/v1\"\nwire_api = \"responses\"\n";
  struct Case {
    const char* name;
    std::string current;
    std::string original;
    std::optional<std::string> expected;
  };
  // A value goes back when the current one is still Helmwise's. In the first row the model
  // "gpt-4.1" is not, so it stays and "o3" is not restored; the provider is, so "openai" returns.
  // The effort "low" stays too, since the write would have put "medium" in place of "xhigh". The
  // added [model_providers] header goes unless the user has put something of their own directly
  // under it, as the comment in the third row.
  const Case cases[] = {
      {"a value the user set since stays",
       "model = \"gpt-4.1\"\nmodel_provider = \"helmwise_router\"\n"
       "model_reasoning_effort = \"low\"\n\n[model_providers]\n\n" +
           router,
       "model = \"o3\"\nmodel_provider = \"openai\"\nmodel_reasoning_effort = \"xhigh\"\n",
       "model = \"gpt-4.1\"\nmodel_provider = \"openai\"\nmodel_reasoning_effort = \"low\""},
      {"a header only Helmwise added goes, the user's table under it stays",
       "model = \"qwen3-coder:30b\"\n\n[model_providers]\n\n[model_providers.mine]\nx = 1\n\n" +
           router,
       "model = \"o3\"\n", "model = \"o3\"\n\n[model_providers.mine]\nx = 1"},
      {"a header with the user's comment under it stays",
       "model = \"qwen3-coder:30b\"\n\n[model_providers]\n# my providers below\n\n" + router,
       "model = \"o3\"\n", "model = \"o3\"\n\n[model_providers]\n# my providers below"},
      {"a current file that does not parse", "model = \"qwen3-coder:30b\"\n= broken\n" + router,
       "model = \"o3\"\n", std::nullopt},
      {"an original that does not parse gives nothing back",
       "model = \"qwen3-coder:30b\"\n" + router, "model = \"o3\"\n= broken\n", ""},
  };
  for (const Case& c : cases) {
    // An empty optional and an empty string differ here: the first says that the current text
    // could not be worked on, the second that the work succeeded and left nothing.
    EXPECT_EQ(codex_config_text_before_helmwise(c.current, {c.original}, settings_file_values()),
              c.expected)
        << c.name;
  }
  // The file falls back to the removal where the texts do not parse.
  test::TempHome home;
  const fs::path config = config_path(home);
  const std::string broken = "model = \"qwen3-coder:30b\"\n= broken\n[t]\n" + router;
  test::write_text(config, broken);
  auto changed =
      restore_codex_settings_before_helmwise(config, {"model = \"o3\"\n"}, settings_file_values());
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_TRUE(*changed);
  // The fallback does not bring "o3" back. The line filter drops the model line and the provider's
  // table, which leaves "= broken" and "[t]", and the file gets one final line break.
  EXPECT_EQ(test::read_text(config), strip_managed_config_lines(broken) + "\n");
}

TEST(BuildTokenHelperCommand, ThisExecutableTheStateFileAndTheGateway) {
  // The command must name the running program, which in this test is the test binary itself.
  auto exe = os::current_executable();
  ASSERT_TRUE(exe.ok());
  auto command = build_token_helper_command("/state/dir", "http://127.0.0.1:11434/v1");
  ASSERT_TRUE(command.ok()) << command.error();
  EXPECT_EQ(command->command, path_to_text(*exe));
  // The order is part of the contract: the flag that selects the helper, the state file inside the
  // given folder, then the gateway joined to its option as one argument.
  EXPECT_EQ(command->args,
            (std::vector<std::string>{"--helmwise-token-helper", "/state/dir/config.json",
                                      "--gateway=http://127.0.0.1:11434/v1"}));
}

// ---- the readers -------------------------------------------------------------

TEST(CodexConfigMatchesState, Cases) {
  // The golden output of a write into a missing file serves as the matching text, and the rows
  // below each spoil one part of it.
  const std::string good = *fixture("missing.after.toml");
  // Replaces the first occurrence. The text searched for must exist, because std::string::replace
  // throws when it is handed npos; a golden that lost the line therefore fails loudly and does not
  // pass for a match.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    bool matches;
  };
  // Compared are the model, the provider's name, the base URL to the letter (a final slash is a
  // mismatch), the wire API and, with a key, an auth table whose arguments hold the helper flag.
  // Provider and auth must be real tables: the inline rows carry the right values and still do not
  // match. An unreadable, broken or missing file is a mismatch and not an error.
  const Case cases[] = {
      {"as written", good, true},
      {"catalog, effort and the helper's path are not compared",
       "model = \"qwen3-coder:30b\"\nmodel_provider = \"helmwise_router\"\n"
       "model_reasoning_effort = \"high\"\n[model_providers.helmwise_router]\n"
       "base_url = \"http://127.0.0.1:11434/v1\"\nwire_api = \"responses\"\n"
       "[model_providers.helmwise_router.auth]\ncommand = \"/moved/helmwise\"\n"
       "args = [\"--helmwise-token-helper\"]\n",
       true},
      // With a stored key Codex sends none without the token helper's table.
      {"auth table removed",
       good.substr(0, good.find("\n[model_providers.helmwise_router.auth]")) + "\n", false},
      {"auth table without a command", replace("command = ", "commando = "), false},
      {"auth table running something else",
       replace("\"--helmwise-token-helper\"", "\"--print-key\""), false},
      {"auth as an inline table",
       good.substr(0, good.find("\n[model_providers.helmwise_router.auth]")) +
           "\nauth = { command = \"/opt/helmwise/helmwise\", args = [\"--helmwise-token-helper\"] "
           "}\n",
       false},
      {"another wire api", replace("wire_api = \"responses\"", "wire_api = \"chat\""), false},
      {"another gateway", replace(":11434/v1\"", ":11434/v1/\""), false},
      {"another model", replace("qwen3-coder:30b", "qwen3-coder"), false},
      {"another provider",
       replace("model_provider = \"helmwise_router\"", "model_provider = \"x\""), false},
      {"provider as an inline table",
       "model = \"qwen3-coder:30b\"\nmodel_provider = \"helmwise_router\"\n[model_providers]\n"
       "helmwise_router = { base_url = \"http://127.0.0.1:11434/v1\", wire_api = \"responses\" }\n",
       false},
      {"invalid TOML", good + "= broken\n", false},
      {"not UTF-8", good + "# \xff\n", false},
      {"no file", std::nullopt, false},
  };
  for (const Case& c : cases) {
    test::TempHome home;
    const fs::path config = config_path(home);
    if (c.text) test::write_text(config, *c.text);
    EXPECT_EQ(codex_config_matches_state(config, test::settings_file_state()), c.matches) << c.name;
  }
  // Without a key there is no auth table to ask for.
  InstallState keyless = test::settings_file_state();
  keyless.tokenMode = "none";
  auto text = edit_codex_config_text("", keyless, std::nullopt);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_TRUE(codex_config_text_matches_state(*text, keyless));
  // The same text fits one state and not the other, which shows that the demand for an auth table
  // comes from the token mode and not from the text.
  EXPECT_FALSE(codex_config_text_matches_state(*text, test::settings_file_state()));
}

TEST(CodexConfigHasManagedContent, Cases) {
  struct Case {
    std::optional<std::string> text;
    bool managed;
  };
  // An indented opening marker, the provider's name as the top-level value and a catalog in
  // Helmwise's folder each suffice. In broken text the name helmwise_router counts even inside a
  // comment, while the same comment in text that parses does not. A missing or empty file is a
  // plain "no" and not a failure.
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"  # >>> Helmwise Managed Config\n", true},
      {"# >>> Mossgate Gateway PoC\n", true},
      {"# <<< Helmwise Managed Config\n[model_providers.mossgate]\n", false},
      {"model = \"gpt-5\"\nmodel_provider = \"openai\"\n", false},
      {"model_provider = \"helmwise_router\"\n", true},
      {"model_catalog_json = \"/x/Helmwise/runtime/models.json\"\n[t]\n", true},
      // A catalog of the user's own is no content of Helmwise's.
      {"model_catalog_json = \"/root/.codex/model_catalog.json\"\n[t]\n", false},
      {"model_catalog_json = \"/root/.codex/model_catalog.json\"\n= broken\n", false},
      // Text that does not parse is searched literally.
      {"# helmwise_router was here\n= broken\n", true},
  };
  for (const Case& c : cases) {
    test::TempHome home;
    const fs::path config = config_path(home);
    if (c.text) test::write_text(config, *c.text);
    auto managed = codex_config_has_managed_content(config);
    ASSERT_TRUE(managed.ok()) << managed.error();
    EXPECT_EQ(*managed, c.managed) << c.text.value_or("(no file)");
  }
  // A catalog the routing state names is Helmwise's wherever it lies.
  const std::string elsewhere =
      "model_catalog_json = 'C:\\Users\\u\\AppData\\Local\\Helmwise\\runtime\\models.json'\n";
  // The path shape with backslashes is not recognised by itself, so the answer turns from no to
  // yes with the known path. The TOML value stands in single quotes, where backslashes are taken
  // as they are; it therefore equals the entry in catalogPaths character for character.
  HelmwiseValues known;
  known.catalogPaths = {"C:\\Users\\u\\AppData\\Local\\Helmwise\\runtime\\models.json"};
  EXPECT_FALSE(codex_config_text_has_managed_content(elsewhere));
  EXPECT_TRUE(codex_config_text_has_managed_content(elsewhere, known));
  EXPECT_EQ(strip_managed_config_lines(elsewhere + "a = 1", known), "a = 1");
}

// What the detection calls managed is exactly what the removal takes out: a
// user's comment, value or profile key that mentions the provider or the
// catalog key is neither detected nor removed, so it cannot keep a
// disconnect failing ("still present") or block the data deletion.
TEST(CodexConfigHasManagedContent, AgreesWithTheRemoval) {
  const std::string ours = *fixture("missing.after.toml");
  struct Case {
    const char* name;
    std::string user;  // the user's own text
  };
  // Each text mentions a managed name where it has no effect on the routing: in a comment, in a
  // string, in a key of another table or in a table below the provider's own.
  const Case cases[] = {
      {"a comment", "# switched away from helmwise_router and model_catalog_json\n"},
      {"a comment after a value", "notes = 1 # helmwise_router\n"},
      {"a string value", "[tools]\nprovider = \"helmwise_router\"\nkey = 'model_catalog_json'\n"},
      {"a multi-line string",
       "motd = \"\"\"\n[model_providers.helmwise_router]\n# >>> Helmwise Managed Config\n\"\"\"\n"},
      {"a profile's catalog and provider",
       "[profiles.gw]\nmodel_provider = \"helmwise_router\"\n"
       "model_catalog_json = \"/home/u/.local/share/Helmwise/runtime/models.json\"\n"},
      {"a table below the provider's", "[model_providers.helmwise_router.extra]\nx = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(codex_config_text_has_managed_content(c.user));
    // Trimming is the one change the filter may make to a text without managed content.
    EXPECT_EQ(strip_managed_config_lines(c.user), std::string(trim_unicode(c.user)));

    // With Helmwise's settings beside it (the user's tables after ours):
    // detected, removed, and what is left holds the user's text and is no
    // longer detected.
    const std::string both = c.user.starts_with("[") ? ours + "\n" + c.user : c.user + "\n" + ours;
    EXPECT_TRUE(codex_config_text_has_managed_content(both));
    const std::string rest = strip_managed_config_lines(both);
    EXPECT_NE(rest.find(std::string(trim_unicode(c.user))), std::string::npos) << rest;
    EXPECT_FALSE(codex_config_text_has_managed_content(rest)) << rest;

    test::TempHome home;
    const fs::path config = config_path(home);
    test::write_text(config, both);
    // The same agreement is now checked on a file, since the file functions decide for themselves
    // whether to rewrite.
    ASSERT_TRUE(*codex_config_has_managed_content(config));
    auto changed = remove_managed_codex_settings(config);
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(*codex_config_has_managed_content(config), false);
  }
}

TEST(RemoveManagedCodexSettings, ChangesOnlyWhatIsManaged) {
  struct Case {
    const char* name;
    std::string before;
    bool changed;
    std::string after;
  };
  // White space alone is no reason to rewrite: the second row keeps its blank lines although the
  // filter would trim them. Windows line ends do cause a rewrite, even with nothing managed. In
  // the last row the marker goes, but the model under [p] belongs to that table and the effort may
  // be the user's, so both stay. A rewritten file ends in one line break.
  const Case cases[] = {
      {"nothing managed", "a = 1\n", false, "a = 1\n"},
      {"only white space differs", "\n a = 1\n\n\n", false, "\n a = 1\n\n\n"},
      {"Windows line ends", "a = 1\r\n[t]\r\nb = 2\r\n", true, "a = 1\n[t]\nb = 2\n"},
      {"a file that no longer parses",
       "model = \"m\"\n= broken\n[model_providers.helmwise_router]\nbase_url = \"u\"\n[t]\n", true,
       "= broken\n[t]\n"},
      {"leftovers after the first header stay",
       "model_reasoning_effort = \"medium\"\n[p]\nmodel = \"m\"\n# >>> Helmwise Managed Config\n",
       true, "model_reasoning_effort = \"medium\"\n[p]\nmodel = \"m\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    const fs::path config = config_path(home);
    test::write_text(config, c.before);
    auto changed = remove_managed_codex_settings(config);
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(test::read_text(config), c.after);
  }
}

TEST(RemoveManagedCodexSettings, DeletesAFileLeftEmptyAndAnEmptyFolder) {
  // Nothing here is the user's, so the filter leaves an empty text. The file is then deleted and
  // not left behind empty, and its folder goes with it.
  const std::string only_managed =
      "# >>> Helmwise Managed Config\nmodel = \"m\"\nmodel_provider = \"helmwise_router\"\n"
      "model_catalog_json = \"/h/.local/share/Helmwise/runtime/models.json\"\n\n"
      "[model_providers.helmwise_router]\nname = \"Helmwise Router\"\n"
      "# <<< Helmwise Managed Config\n";
  {
    test::TempHome home;
    const fs::path config = config_path(home);
    test::write_text(config, only_managed);
    auto changed = remove_managed_codex_settings(config);
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_TRUE(*changed);
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(config.parent_path()));
  }
  {
    test::TempHome home;
    const fs::path config = config_path(home);
    test::write_text(config, only_managed);
    // A second file in the folder must keep the folder alive, as Codex stores more there than its
    // config.
    test::write_text(config.parent_path() / "auth.json", "{}");
    ASSERT_TRUE(remove_managed_codex_settings(config).ok());
    EXPECT_FALSE(fs::exists(config));
    EXPECT_TRUE(fs::exists(config.parent_path() / "auth.json"));
  }
  test::TempHome home;
  // Without a config there is nothing to remove: the call succeeds, reports no change and must not
  // make the folder on its way.
  auto missing = remove_managed_codex_settings(config_path(home));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(config_path(home).parent_path()));
}

TEST(RemoveManagedCodexSettings, Failures) {
  test::TempHome home;
  const fs::path config = config_path(home);
  // The second line matters: with keep = 1 left over, the file is rewritten through a rename. With
  // the model alone it would be deleted, and the fault below would not be reached.
  const std::string before = "model = \"m\"\nkeep = 1\n";
  test::write_text(config, before);
  {
    test::ScopedFaultHook fault(fail_on("rename", config));
    auto changed = remove_managed_codex_settings(config);
    ASSERT_FALSE(changed.ok());
    EXPECT_TRUE(changed.error().starts_with(kCodexConfigRewriteFailed)) << changed.error();
  }
  EXPECT_EQ(test::read_text(config), before);
  // The byte FF makes the text invalid UTF-8. The removal must report that and not edit bytes it
  // cannot read as text; the message is compared whole, detail included.
  test::write_text(config, "a = \"\xff\"\n");
  auto changed = remove_managed_codex_settings(config);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(),
            kCodexConfigReadFailed + std::string("stream did not contain valid UTF-8"));
}

}  // namespace
}  // namespace helmwise
