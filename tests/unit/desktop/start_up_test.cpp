#include "desktop/start_up.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helmwise/build_config.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise::desktop {
namespace {
namespace fs = std::filesystem;

TEST(LastRunVersion, ComparesTheTrimmedText) {
  struct Case {
    std::optional<std::string> stored;
    bool current;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"0.9.16\n", true},
      {"0.9.16", true},
      {"  0.9.16 \r\n", true},
      {"\t0.9.16\u00a0\u3000", true},
      {"0.9.15\n", false},
      {"0.9.16.1\n", false},
      {"0.9.1", false},
      {"\xEF\xBB\xBF"
       "0.9.16",
       false},
      {"0.9.16\xff", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(last_run_version_current(c.stored, "0.9.16"), c.current)
        << (c.stored ? *c.stored : "(missing)");
  }
}

// A window that records what it was asked to do; clearing answers at once.
class FakeWindow final : public Window {
 public:
  std::optional<std::string> current_url = "helmwise://app/index.html";
  bool clear_succeeds = true;
  bool holds_data = true;
  std::vector<std::string> calls;

  std::optional<std::string> url() override { return current_url; }
  void navigate(const std::string& url) override { calls.push_back("navigate " + url); }
  void clear_browsing_data(std::function<void(bool)> done) override {
    calls.push_back("clear");
    done(clear_succeeds);
  }
  bool holds_browsing_data() override { return holds_data; }
  void unminimize() override { calls.push_back("unminimize"); }
  void show() override { calls.push_back("show"); }
  void set_focus() override { calls.push_back("focus"); }
};

// Holding the first load and letting it go are recorded among the window's
// calls, so that their order with the clearing shows.
class FakeHost final : public WindowHost {
 public:
  FakeWindow main;
  bool has_window = true;
  Window* window(std::string_view label) override {
    return has_window && label == "main" ? &main : nullptr;
  }
  std::function<void()> hold_first_load() override {
    main.calls.push_back("hold");
    return [this] { main.calls.push_back("load"); };
  }
};

fs::path version_file(const test::TempHome& home) {
  return home.local_app_data() / "Helmwise" / "runtime" / "last-run-version";
}

TEST(LastRunVersion, ClearsTheWebViewBeforeThePageLoadsOnlyWhenTheVersionChanged) {
  // The page loads once either way: after the clearing, also a failed one.
  const std::vector<std::string> refreshed = {"hold", "clear", "load"};
  const std::string running = build::kVersion;
  const std::string written = running + "\n";
  struct Case {
    const char* label;
    std::optional<std::string> stored;
    bool clear_succeeds;
    bool holds_data;
    bool has_window;
    std::vector<std::string> calls;
    std::string file;  // afterwards
  };
  const Case cases[] = {
      {"first start", std::nullopt, true, true, true, refreshed, written},
      {"same version", " " + running + "\r\n", true, true, true, {}, " " + running + "\r\n"},
      {"after an update", "0.9.15\n", true, true, true, refreshed, written},
      {"not utf-8", "\xff\xfe", true, true, true, refreshed, written},
      {"clearing failed", "0.9.15\n", false, true, true, refreshed, written},
      {"no window", "0.9.15\n", true, true, false, {}, written},
      // Nothing stored: nothing to clear, and the page is not held back.
      {"first start, nothing stored", std::nullopt, true, false, true, {}, written},
      {"after an update, nothing stored", "0.9.15\n", true, false, true, {}, written},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempHome home;
    if (c.stored) test::write_text(version_file(home), *c.stored);
    FakeHost host;
    host.main.clear_succeeds = c.clear_succeeds;
    host.main.holds_data = c.holds_data;
    host.has_window = c.has_window;
    check_last_run_version(host);
    EXPECT_EQ(host.main.calls, c.calls);
    EXPECT_EQ(test::read_text(version_file(home)), c.file);
  }
}

TEST(LastRunVersion, AnUnwritableStateFolderRefreshesEveryStart) {
  test::TempHome home;
  // The state folder would have to be made inside a plain file.
  test::write_text(home.root() / "blocked", "");
  home.set_env("LOCALAPPDATA", (home.root() / "blocked").string());
  for (int start = 0; start < 2; ++start) {
    FakeHost host;
    check_last_run_version(host);
    EXPECT_EQ(host.main.calls, (std::vector<std::string>{"hold", "clear", "load"}));
  }
}

TEST(LastRunVersion, AFailedWriteKeepsTheOldVersionAndRefreshesAgain) {
  test::TempHome home;
  test::write_text(version_file(home), "0.9.15\n");
  for (int start = 0; start < 2; ++start) {
    test::ScopedFaultHook fault(test::FailStep{"write", "last-run-version", EIO});
    FakeHost host;
    check_last_run_version(host);
    EXPECT_EQ(host.main.calls, (std::vector<std::string>{"hold", "clear", "load"})) << start;
    EXPECT_EQ(test::read_text(version_file(home)), "0.9.15\n");
  }
}

TEST(LastRunVersion, NoStateFolderMeansNothingIsTouched) {
  test::TempHome home;
  home.set_env("LOCALAPPDATA", std::nullopt);
  home.set_env("XDG_DATA_HOME", std::nullopt);
  home.set_env("HOME", std::nullopt);
  home.set_env("USERPROFILE", std::nullopt);
  FakeHost host;
  check_last_run_version(host);
  EXPECT_TRUE(host.main.calls.empty());
}

TEST(FolderHoldsFiles, OnlyFoldersAllTheWayDownHoldNothing) {
  struct Case {
    const char* label;
    std::vector<std::string> folders;  // below the checked folder
    std::vector<std::string> files;
    bool holds;
  };
  const Case cases[] = {
      {"empty", {}, {}, false},
      {"empty folders inside", {"a/b/c", "d"}, {}, false},
      {"a file deep down", {"a/b/c", "d"}, {"a/b/c/hsts-storage.sqlite"}, true},
      {"a file at the top", {}, {"cookies"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempHome home;
    const fs::path dir = home.root() / "webview";
    fs::create_directories(dir);
    for (const auto& f : c.folders) fs::create_directories(dir / f);
    for (const auto& f : c.files) test::write_text(dir / f, "x");
    EXPECT_EQ(folder_holds_files(dir), c.holds);
  }
}

TEST(FolderHoldsFiles, WhatCannotBeToldCountsAsHoldingSomething) {
  test::TempHome home;
  const fs::path dir = home.root() / "webview";
  EXPECT_FALSE(folder_holds_files(dir)) << "a folder not there holds nothing";
  fs::create_directories(dir / "inner");
  fs::create_symlink(home.root(), dir / "link");
  EXPECT_TRUE(folder_holds_files(dir)) << "a link is something";
  fs::remove(dir / "link");
  {
    test::ScopedFaultHook fault(test::FailStep{"list", "inner", EACCES});
    EXPECT_TRUE(folder_holds_files(dir)) << "an unreadable folder may hold anything";
  }
  test::write_text(home.root() / "plain", "");
  EXPECT_TRUE(folder_holds_files(home.root() / "plain"));
  fs::path deep = dir;
  for (int i = 0; i < 20; ++i) deep /= "d";
  fs::create_directories(deep);
  EXPECT_TRUE(folder_holds_files(dir)) << "deeper than a web view nests";
}

TEST(FocusMainWindow, RestoresShowsAndFocusesInThisOrder) {
  FakeHost host;
  focus_main_window(host, {"--ignored"}, "/ignored");
  EXPECT_EQ(host.main.calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  host.main.calls.clear();
  host.has_window = false;
  focus_main_window(host, {}, {});
  EXPECT_TRUE(host.main.calls.empty());
}

}  // namespace
}  // namespace helmwise::desktop
