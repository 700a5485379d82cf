// The reader of Codex's settings takes what Codex takes (TOML 1.1), refuses
// what no TOML version allows, and names a fault where the user's own file
// has it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/app_paths.h"
#include "contracts/classify.h"
#include "contracts/error_contract.h"
#include "setup/codex_config.h"
#include "setup/failure_texts.h"
#include "setup/toml_edit.h"
#include "support/fault_hook.h"
#include "support/setup_fixture.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;

Result<std::string> edit_over(std::string_view existing) {
  return edit_codex_config_text(existing, test::settings_file_state(),
                                test::settings_file_helper());
}

// Each form TOML 1.1 added reads as the same content spelled for 1.0, and a
// setup over it keeps the user's text byte for byte.
TEST(TomlOneOne, EachAdditionReadsAsItsOneZeroSpellingAndSurvivesTheSetup) {
  struct Case {
    const char* name;
    std::string added;  // TOML 1.1
    std::string plain;  // the same in TOML 1.0
  };
  const Case cases[] = {
      {"\\e", "s = \"\\e[1m\\e\"", "s = \"\\u001B[1m\\u001b\""},
      {"\\x", "s = \"\\x41\\xc4\\xFF\\x00\"", "s = \"A\\u00C4\\u00ff\\u0000\""},
      {"\\x and \\e in a multi-line string", "s = \"\"\"\n\\x41\\e\"\"\"", "s = \"A\\u001B\""},
      {"a local time without seconds", "t = 07:30", "t = 07:30:00"},
      {"date-times without seconds",
       "a = 2025-05-27T07:32Z\nb = 2025-05-27 07:32-07:00\nc = 2025-05-27t07:32",
       "a = 2025-05-27T07:32:00Z\nb = 2025-05-27 07:32:00-07:00\nc = 2025-05-27T07:32:00"},
      {"an inline table over lines, with comments and a trailing comma",
       "t = { # opens\n  a = 1, # one\n  # a line of its own\n  b = { c = [1,\n 2], },\n}",
       "t = { a = 1, b = { c = [1, 2] } }"},
      {"a trailing comma on one line", "t = { a = 1, }", "t = { a = 1 }"},
      {"an empty inline table over lines", "t = {\n\n}", "t = {}"},
      {"no line break before the closing brace", "t = {\na = 1,\nb = 2}", "t = { a = 1, b = 2 }"},
      {"empty keys in inline tables", "t = {\n  \"\" = { '' = 1, },\n}",
       "t = { \"\" = { \"\" = 1 } }"},
      {"inline tables over lines in an array", "a = [\n  {\n    x = 1,\n  },\n]",
       "a = [{ x = 1 }]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = toml_edit::parse(c.added);
    ASSERT_TRUE(added.ok()) << added.error();
    auto plain = toml_edit::parse(c.plain);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_TRUE(toml_edit::same_content(*added, *plain));

    const std::string user = "[user]\n" + c.added + "\n";
    auto text = edit_over(user);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_NE(text->find(user), std::string::npos) << *text;
    EXPECT_TRUE(codex_config_text_matches_state(*text, test::settings_file_state()));
  }
}

// A statement over several lines is one statement: a line inside a user's
// inline table is neither dropped as a managed key nor taken for one.
TEST(TomlOneOne, LinesInsideAnInlineTableBelongToIt) {
  const std::string user = "env = {\nmodel = \"inner\",\nmodel_catalog_json = \"x\",\n}\n";
  EXPECT_EQ(strip_managed_config_lines(user), std::string(trim_unicode(user)));
  EXPECT_FALSE(codex_config_text_has_managed_content(user));
  auto text = edit_over(user);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_TRUE(text->starts_with(user + "model = \"qwen3-coder:30b\"\n")) << *text;
  // A managed key whose value spans lines gets its new value in its place.
  auto effort = edit_over("a = 1\nmodel_reasoning_effort = {\n  x = 1,\n} # mine\nb = 2\n");
  ASSERT_TRUE(effort.ok()) << effort.error();
  EXPECT_TRUE(effort->starts_with("a = 1\nmodel_reasoning_effort = \"medium\" # mine\nb = 2\n"))
      << *effort;
}

// What neither TOML version allows, the 1.1 additions' near misses
// included, stays refused by the reader and by the setup, and already by
// the grammar check, so that toml++ never meets it.
TEST(TomlOneOne, RefusesWhatTomlDoesNotAllow) {
  const char* const documents[] = {
      "t = { , }",
      "t = { a = 1,, }",
      "t = {\n  a = 1,\n  ,\n}",
      "t = { a = 1 b = 2 }",
      "t = {\n  a = 1\n  b = 2\n}",
      "t = { a\n= 1 }",
      "t = { a =\n1 }",
      "t = { a = 1",
      "s = \"\\x4\"",
      "s = \"\\x4g\"",
      "s = \"\\X41\"",
      "s = \"\\E\"",
      "t = 07:3",
      "t = 7:30",
      "t = 07:30.5",  // a fraction needs seconds
      "t = 07:30:",
      "t = 07:30:5",
      "d = 2025-05-27T07",
      "d = 2025-05-27 07:32+07",
      "f = 0x1p3",  // toml++'s hexadecimal floats are not TOML
      "f = 0x1.8p1",
      "a+b = 1",  // nor its '+' and letters beyond ASCII in bare keys
      "\u00e9 = 1",
      "= 1",
      "[]",
      "s = \"\"\"a\rb\"\"\"",
      "s = '''a\rb'''",
  };
  for (const char* doc : documents) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(toml_edit::split_statements(doc).ok());
    EXPECT_FALSE(toml_edit::parse(doc).ok());
    auto text = edit_over(doc);
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().starts_with(kCodexConfigNotToml)) << text.error();
  }
  // An inline table is closed: nothing is added to it later.
  EXPECT_FALSE(toml_edit::parse("t = {\n  a = 1,\n}\nt.b = 2\n").ok());
}

// TOML allows no control character but tab and the line break, not even in
// a comment; the line filter must not turn such a file into a valid one (a
// lone CR into a line break, a trailing form feed trimmed away).
TEST(TomlRead, ControlCharactersAreRefusedWhereTheyStand) {
  struct Case {
    std::string text;
    const char* at;
  };
  const Case cases[] = {
      {"a = 1 # note\rb = 2\n", "line 1 column 13"},
      {"model = \"x\"\nb = 1 # \r[model_providers.mossgate]\n", "line 2 column 9"},
      {"s = \"\"\"x\ry\"\"\"\n", "line 1 column 9"},
      {"a = 1\n\f", "line 2 column 1"},
      {"\v\na = 1\n", "line 1 column 1"},
      {"a = 1\v\n", "line 1 column 6"},
      {"\xEF\xBB\xBF# \xC3\xA9\x7F\n", "line 1 column 4"},
      {std::string("a = \"\0\"\n", 8), "line 1 column 6"},
  };
  for (const Case& c : cases) {
    auto text = edit_over(c.text);
    ASSERT_FALSE(text.ok()) << c.at;
    EXPECT_EQ(text.error(), std::string(kCodexConfigNotToml) + "control character at " + c.at);
  }
  // Windows line ends are line breaks.
  EXPECT_TRUE(edit_over("a = 1\r\n[t]\r\nb = 2\r\n").ok());
}

// The filter drops lines before the parse; a fault is still named at the
// line and column of the user's own file.
TEST(TomlRead, AParseFailureNamesTheUsersLineAndColumn) {
  struct Case {
    const char* name;
    std::string text;
    const char* at;
  };
  const Case cases[] = {
      {"a table defined twice after a dropped key", "model = \"x\"\n[a]\n[a]\n",
       " at line 3 column 1"},
      {"Windows line ends", "model = \"x\"\r\n[a]\r\n[a]\r\n", " at line 3 column 1"},
      {"after markers and an owned table",
       "# >>> Helmwise Managed Config\nmodel = \"x\"\nmodel_provider = \"helmwise_router\"\n"
       "[model_providers.mossgate]\nname = \"m\"\n\n# <<< Helmwise Managed Config\n[t]\n"
       "v = = 1\n",
       " at line 9 column 5"},
      {"leading blank lines", "\n\n  \n  a = = 1\n", " at line 4 column 7"},
      {"indentation of the first line", "   a = 1 2\n", " at line 1 column 10"},
      {"a byte-order mark", "\xEF\xBB\xBFmodel = \"x\"\na = 1 2\n", " at line 2 column 7"},
      {"a byte-order mark on the faulty line", "\xEF\xBB\xBF\xC3\xA9 = 1\n", " at line 1 column 1"},
      {"a key defined twice in an inline table over lines",
       "model = \"x\"\nt = {\n  a = 1,\n  a = 2,\n}\n", " at line 4 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = edit_over(c.text);
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().starts_with(kCodexConfigNotToml)) << text.error();
    EXPECT_TRUE(text.error().ends_with(c.at)) << text.error();
  }
  // The reader itself does not count a byte-order mark as a column either.
  auto parsed = toml_edit::parse(
      "\xEF\xBB\xBF"
      "a = 1 2\n");
  ASSERT_FALSE(parsed.ok());
  EXPECT_TRUE(parsed.error().ends_with(" at line 1 column 7")) << parsed.error();
}

// toml++ 3.3 has undefined behaviour when it asks whether one of these is
// white space, which it does for the first character after a line-ending
// backslash. The characters read back as written, and an escape of the same
// character elsewhere means that character.
TEST(TomlRead, CharactersAfterALineEndingBackslashReadBackAsWritten) {
  struct Case {
    const char* character;
    const char* escape;
  };
  const Case cases[] = {
      {"\u00e9", "\\u00E9"}, {"\u0416", "\\u0416"}, {"\u2c60", "\\u2C60"},
      {"\u3001", "\\u3001"}, {"\u3041", "\\u3041"}, {"\ufb56", "\\uFB56"},
      {"\ufefc", "\\uFEFC"}, {"\u4e2d", "\\u4E2D"}, {"\U0001F600", "\\U0001F600"},
  };
  for (const Case& c : cases) {
    const std::string ch = c.character;
    const std::string doc = "e = \"" + std::string(c.escape) + "\"\ns = \"\"\"\\\n  \t\n  " + ch +
                            " and " + ch + "\"\"\"\n[\"" + ch + "\"]\nk = 1\n";
    auto parsed = toml_edit::parse(doc);
    ASSERT_TRUE(parsed.ok()) << parsed.error() << "\n" << doc;
    EXPECT_EQ((*parsed)["e"].value<std::string>(), ch) << doc;
    EXPECT_EQ((*parsed)["s"].value<std::string>(), ch + " and " + ch) << doc;
    EXPECT_EQ((*parsed)[ch]["k"].value<int64_t>(), 1) << doc;
  }
}

// A refusal of the file's content is a parse failure, whatever refused it;
// a file that cannot be read keeps its own code.
TEST(TomlRead, RefusalsOfTheFileAreParseFailures) {
  struct Case {
    const char* name;
    std::string text;
    int read_error;  // injected into the read, or 0
    const char* code;
  };
  const Case cases[] = {
      {"invalid TOML", "a = = 1\n", 0, "CONFIG_PARSE_FAILED"},
      {"a table defined twice", "[a]\n[a]\n", 0, "CONFIG_PARSE_FAILED"},
      {"a control character", "a = 1 # \rb = 2\n", 0, "CONFIG_PARSE_FAILED"},
      {"model_providers not a table", "model_providers = 1\n", 0, "CONFIG_PARSE_FAILED"},
      {"not UTF-8", "a = \"\xff\"\n", 0, "CONFIG_PARSE_FAILED"},
      {"no right to read it", "a = 1\n", EACCES, "CONFIG_PERMISSION_DENIED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    const fs::path config = home.home() / ".codex" / "config.toml";
    test::write_text(config, c.text);
    std::optional<test::ScopedFaultHook> fault;
    if (c.read_error) {
      fault.emplace([&config, error = c.read_error](std::string_view step, const fs::path& p) {
        return step == "read" && p == config ? error : 0;
      });
    }
    auto written =
        write_codex_config(config, test::settings_file_state(), test::settings_file_helper());
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(classify_error("configure_codex", written.error()), c.code) << written.error();
    EXPECT_EQ(test::read_text(config), c.text);
  }
}

// What stands at the settings path is no file to read, or one too large: the
// reader refuses it at once (a FIFO is never waited on, with or without a
// writer), names the path, and leaves it as it is; the refusal is the file's
// content, not a task that failed.
TEST(TomlRead, APathThatHoldsNoSettingsFileIsRefusedUntouched) {
  test::TempHome home;
  const fs::path config = home.home() / ".codex" / "config.toml";
  const std::string not_regular =
      kCodexConfigReadFailed + std::string(kCodexConfigNotRegular) + path_to_text(config);
  const std::string too_large = kCodexConfigReadFailed + std::string(kCodexConfigTooLarge);
  constexpr off_t kCap = off_t{32} * 1024 * 1024;
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;  // exact, or the prefix when it ends in ": "
  };
  int writer = -1;
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }, not_regular},
      {"a FIFO with a writer",
       [&] {
         ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
         writer = ::open(config.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(writer, 0);
         ASSERT_EQ(::write(writer, "a = 1\n", 6), 6);
       },
       not_regular},
      {"a folder", [&] { fs::create_directory(config); }, not_regular},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", config); }, not_regular},
      {"a link loop",
       [&] {
         fs::create_symlink(config.parent_path() / "other.toml", config);
         fs::create_symlink(config, config.parent_path() / "other.toml");
       },
       not_regular},
      {"a socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(config.native().size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, config.c_str(), config.native().size());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       not_regular},
      {"a file over 32 MiB",
       [&] {
         test::write_text(config, "");
         ASSERT_EQ(::truncate(config.c_str(), kCap + 1), 0);
       },
       too_large},
      // Up to the limit the file is read and judged as a document.
      {"a file of 32 MiB",
       [&] {
         test::write_text(config, "");
         ASSERT_EQ(::truncate(config.c_str(), kCap), 0);
       },
       kCodexConfigNotToml},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config.parent_path());
    fs::create_directories(config.parent_path());
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(config.c_str(), &before), 0);
    auto expect_refused = [&](const std::string& error, std::string_view stage) {
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(error.starts_with(c.error)) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
      EXPECT_EQ(classify_error(stage, error), "CONFIG_PARSE_FAILED") << error;
    };
    auto written =
        write_codex_config(config, test::settings_file_state(), test::settings_file_helper());
    ASSERT_FALSE(written.ok());
    expect_refused(written.error(), "configure_codex");
    if (c.error != kCodexConfigNotToml) {
      Status readable = check_codex_config_readable(config);
      ASSERT_FALSE(readable.ok());
      expect_refused(readable.error(), "configure_codex");
      auto managed = codex_config_has_managed_content(config);
      ASSERT_FALSE(managed.ok());
      expect_refused(managed.error(), "disconnect_router");
      auto removed = remove_managed_codex_settings(config);
      ASSERT_FALSE(removed.ok());
      expect_refused(removed.error(), "disconnect_router");
    }
    struct stat after {};
    ASSERT_EQ(::lstat(config.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    if (writer >= 0) {
      // What the writer put into the FIFO is still there for its reader.
      char got[7] = {};
      EXPECT_EQ(::read(writer, got, 6), 6);
      EXPECT_STREQ(got, "a = 1\n");
      ::close(writer);
      writer = -1;
    }
  }
  // The message tells the user to move it away; a restore cannot write there.
  const ErrorContract contract = build_contract_error("configure_codex", not_regular);
  EXPECT_EQ(contract.code, "CONFIG_PARSE_FAILED");
  EXPECT_EQ(contract.message, "请移走 " + path_to_text(config) + " 后重试");
  // A path that holds words of other rules is still named as the settings.
  const std::string odd = kCodexConfigReadFailed + std::string(kCodexConfigNotRegular) +
                          "/home/u/dns timeout 401 permission denied/config.toml";
  EXPECT_EQ(classify_error("configure_codex", odd), "CONFIG_PARSE_FAILED");
}

// Runs `work` on a thread of its own with a stack of `bytes`.
void run_with_stack(std::size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

std::string dotted(std::size_t parts, std::string_view part = "a") {
  std::string key(part);
  for (std::size_t i = 1; i < parts; ++i) key += "." + std::string(part);
  return key;
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Tables, arrays and the parts of dotted keys nest together: bounded as a
// whole, the deepest document the reader takes is built, read and freed on
// a 1 MiB stack, and one level more is refused where it starts. Each kind
// alone stays well inside its old bound in the 33 KB file of 128 inline
// tables, each keyed by a 128-part dotted key.
TEST(TomlRead, NestingIsBoundedAsAWhole) {
  std::string nested;
  for (int i = 0; i < 128; ++i) nested += dotted(128) + " = { ";
  nested += "x = 1" + repeated(" }", 128) + "\n";
  ASSERT_GT(nested.size(), 33000u);

  // 40 header parts, 40 key parts, 2 in the inline table, then arrays.
  auto mixed = [](std::size_t arrays) {
    return "[" + dotted(40) + "]\n" + dotted(40) + " = { " + dotted(2) + " = " +
           repeated("[", arrays) + repeated("]", arrays) + " }\n";
  };
  std::string tables_in_arrays;  // [[a]], [[a.a]], …: two levels a header
  for (std::size_t k = 1; k <= 64; ++k) tables_in_arrays += "[[" + dotted(k) + "]]\n";
  struct Case {
    const char* name;
    std::string text;
    const char* refused_at;  // nullptr: read
  };
  const Case cases[] = {
      {"128 inline tables with 128-part keys", nested, "line 1 column 261"},
      {"a 128-part key", dotted(128) + " = 1\n", nullptr},
      {"a 129-part key", dotted(129) + " = 1\n", "line 1 column 257"},
      {"a key under a 128-part header", "[" + dotted(128) + "]\nb = 1\n", "line 2 column 1"},
      {"127 nested arrays", "a = " + repeated("[", 127) + repeated("]", 127) + "\n", nullptr},
      {"128 nested arrays", "a = " + repeated("[", 128) + repeated("]", 128) + "\n",
       "line 1 column 132"},
      {"the deepest mix", mixed(46), nullptr},
      {"one level more", mixed(47), "line 2 column 137"},
      {"tables in arrays of tables", tables_in_arrays, nullptr},
      {"a key in the deepest of them", tables_in_arrays + "x = 1\n", "line 65 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_with_stack(std::size_t{1} << 20, [&] {
      auto parsed = toml_edit::parse(c.text);
      if (!c.refused_at) {
        EXPECT_TRUE(parsed.ok()) << parsed.error();
        return;
      }
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), "tables, arrays and dotted keys nested deeper than 128 levels at " +
                                    std::string(c.refused_at));
    });
  }

  // The setup's read refuses the file as settings and leaves it as it is.
  test::TempHome home;
  const fs::path config = home.home() / ".codex" / "config.toml";
  test::write_text(config, nested);
  run_with_stack(std::size_t{1} << 20, [&] {
    auto written =
        write_codex_config(config, test::settings_file_state(), test::settings_file_helper());
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(),
              kCodexConfigNotToml + std::string("tables, arrays and dotted keys nested deeper than "
                                                "128 levels at line 1 column 261"));
    EXPECT_EQ(classify_error("configure_codex", written.error()), "CONFIG_PARSE_FAILED");
  });
  EXPECT_EQ(test::read_text(config), nested);
}

// A key defined twice is named as the file spells it, at the start of its
// second definition, also on the user's own line when managed lines were
// dropped before it.
TEST(TomlRead, AKeyDefinedTwiceIsNamedAsWrittenWhereItIsDefinedAgain) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"\"model\" = 1\n\"model\" = 2\n",
       "Error while parsing key-value pair: cannot redefine existing integer '\"model\"' at line "
       "2 column 1"},
      {"\"a\\\"a\" = 1\n'a\"a' = 2\n",
       "Error while parsing key-value pair: cannot redefine existing integer ''a\"a'' at line 2 "
       "column 1"},
      {"a.\"bcd\" = 1\n  a . bcd = 2\n",
       "Error while parsing key-value pair: cannot redefine existing integer 'a . bcd' at line 2 "
       "column 3"},
      {"t = { s = \"\xC3\xA9\xC3\xA9\", a = 1,\t\"a\" = 2 }\n",
       "Error while parsing key-value pair: cannot redefine existing integer '\"a\"' at line 1 "
       "column 24"},
      {"t = { x = 1 }\nt.y = 2\n",
       "Error while parsing key-value pair: cannot redefine existing table 't' as dotted "
       "key-value pair at line 2 column 1"},
      {"[a]\n[ \"a\" ]\n",
       "Error while parsing table header: cannot redefine existing table '\"a\"' at line 2 "
       "column 1"},
      {"a = 1\n[a.b]\n",
       "Error while parsing table header: cannot redefine existing integer 'a.b' as table at "
       "line 2 column 1"},
      {"t = {}\n[t.x]\n",
       "Error while parsing table header: cannot insert 't.x' into existing inline table at "
       "line 2 column 1"},
      {"\xEF\xBB\xBFx = 1\nx = 2\n",
       "Error while parsing key-value pair: cannot redefine existing integer 'x' at line 2 "
       "column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = toml_edit::parse(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.error);
  }
  auto text = edit_over("model = \"x\"\n[t]\n\"k\" = 1\n  'k' = 2\n");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), kCodexConfigNotToml + std::string("Error while parsing key-value pair: "
                                                            "cannot redefine existing integer "
                                                            "''k'' at line 4 column 3"));
}

}  // namespace
}  // namespace helmwise
