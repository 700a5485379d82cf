/*
 * Checks how environment variables decide the app's state folder and the place of the Codex
 * settings file, and in what order the managed files are listed. The tests set variables through a
 * TempHome and resolve again after each change, so an expectation depends on all the changes made
 * before it in the same test. Failures are compared as well, since a missing home must be refused
 * and not guessed.
 */
#include "common/app_paths.h"

#include <gtest/gtest.h>

#include "common/failure_texts.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

TEST(AppPaths, HomeAndLocalFolderRules) {
  test::TempHome home;
  auto p = resolve_app_paths();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->stateDir, home.local_app_data() / "Helmwise" / "runtime");
  EXPECT_EQ(p->codexConfigPath, home.home() / ".codex" / "config.toml");

  home.set_env("CODEX_HOME", std::nullopt);
  // USERPROFILE wins although HOME is still set.
  home.set_env("USERPROFILE", "/profile");
  EXPECT_EQ(resolve_app_paths()->codexConfigPath, "/profile/.codex/config.toml");
  home.set_env("USERPROFILE", std::nullopt);

  // The state folder falls back step by step: LOCALAPPDATA, then XDG_DATA_HOME, then .local/share
  // under the home. Each removal uncovers the next.
  home.set_env("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(resolve_app_paths()->stateDir, home.root() / "xdg-data" / "Helmwise" / "runtime");
  home.set_env("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(resolve_app_paths()->stateDir,
            home.home() / ".local" / "share" / "Helmwise" / "runtime");

  home.set_env("HOME", std::nullopt);
  home.set_env("CODEX_HOME", std::nullopt);
  EXPECT_EQ(resolve_app_paths().error(), kNoHome);
  EXPECT_EQ(resolve_codex_home().error(), kNoHome);
}

// Codex reads config.toml from its home, so the managed settings file (and
// with it the managed file set) goes where CODEX_HOME points.
TEST(AppPaths, CodexHomeMovesTheSettingsFile) {
  test::TempHome home;
  home.set_env("CODEX_HOME", "/elsewhere/codex");
  EXPECT_EQ(resolve_codex_home().value(), "/elsewhere/codex");
  EXPECT_EQ(resolve_app_paths()->codexConfigPath, "/elsewhere/codex/config.toml");
  EXPECT_EQ(managed_file_set(*resolve_app_paths())[0].path, "/elsewhere/codex/config.toml");
  // An empty value does not give an empty path; the home's .codex folder is used again.
  home.set_env("CODEX_HOME", "");
  EXPECT_EQ(resolve_codex_home().value(), home.home() / ".codex");
  EXPECT_EQ(resolve_app_paths()->codexConfigPath, home.home() / ".codex" / "config.toml");
}

// What both path functions answer, as text, so a failure compares too.
std::string resolved() {
  auto app = resolve_app_paths();
  auto codex = resolve_codex_home();
  std::string out = app ? app->stateDir.native() + " | " + app->codexConfigPath.native()
                        : "failure: " + app.error();
  return out + " | " + (codex ? codex->native() : "failure: " + codex.error());
}

// Each variable is first removed to record the answer without it, then set to an unusable value,
// which must give the same answer. HOME="relative", for example, has to resolve just as if HOME
// were missing.
TEST(AppPaths, EmptyOrRelativeFolderVariablesCountAsUnset) {
  const char* variables[] = {"USERPROFILE", "HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "CODEX_HOME"};
  // No shell expands these, so "~" is an ordinary relative name here.
  const char* unusable[] = {"", "relative", "./here", "~", "~/home", ".."};
  for (bool only_home : {false, true}) {
    for (const char* name : variables) {
      for (const char* value : unusable) {
        SCOPED_TRACE(std::string(name) + "=\"" + value + "\"" + (only_home ? " (home only)" : ""));
        test::TempHome home;
        if (only_home) {
          // Nothing else to fall back on: the home rules alone decide.
          for (const char* other : {"LOCALAPPDATA", "XDG_DATA_HOME", "CODEX_HOME"}) {
            home.set_env(other, std::nullopt);
          }
        }
        home.set_env(name, std::nullopt);
        const std::string unset = resolved();
        home.set_env(name, value);
        EXPECT_EQ(resolved(), unset);
        // Two equal answers could both be relative, so this is checked apart. A failure has no
        // paths to check and was already compared as text.
        if (auto app = resolve_app_paths()) {
          EXPECT_TRUE(app->stateDir.is_absolute());
          EXPECT_TRUE(app->codexConfigPath.is_absolute());
        }
      }
    }
  }
  // With no usable home at all, both functions refuse.
  test::TempHome home;
  home.set_env("USERPROFILE", "");
  home.set_env("HOME", "relative");
  // CODEX_HOME has to be unusable too, because an absolute one answers without any home.
  home.set_env("CODEX_HOME", "");
  EXPECT_EQ(resolve_app_paths().error(), kNoHome);
  EXPECT_EQ(resolve_codex_home().error(), kNoHome);
}

// Callers may pick an entry by its index, as the settings file test above does with [0], so the
// order is fixed here along with the names.
TEST(AppPaths, ManagedFileSetOrder) {
  AppPaths p{"/s", "/h/.codex/config.toml"};
  auto files = managed_file_set(p);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].id, "codex-config");
  EXPECT_EQ(files[0].path, "/h/.codex/config.toml");
  EXPECT_EQ(files[1].id, "runtime-state");
  EXPECT_EQ(files[1].path, "/s/config.json");
  EXPECT_EQ(files[2].id, "model-catalog");
  EXPECT_EQ(files[2].path, "/s/models.json");
  EXPECT_EQ(files[3].id, "router-secret");
  EXPECT_EQ(files[3].path, "/s/router-key.secret");
}

}  // namespace
}  // namespace helmwise
