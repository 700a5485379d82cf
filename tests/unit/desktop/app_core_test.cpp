// The platform-free core of App over a scripted backend: what the page's
// messages meet before any command runs, the main-loop queue, and the
// plugin hooks.
#include "desktop/app.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace helmwise::desktop {
namespace {

// A backend without a window system: the loop drains what was posted and
// ends; scripts for the page are kept in order.
class ScriptedApp final : public App {
 public:
  ScriptedApp() : App(Context{}) {}

  // The page's message; the answers it got so far.
  void send(std::optional<std::string> page, std::optional<std::string> text) {
    receive_message(page, text, [this](const std::string& answer) { answers.push_back(answer); });
  }
  using App::drain_queue;
  using App::page_loaded;

  std::vector<std::string> answers;
  std::vector<std::string> scripts;
  int wakes = 0;

 protected:
  bool init_impl(int&, char**&) override { return true; }
  Status open_window_impl() override { return {}; }
  void run_loop_impl() override { drain_queue(); }
  void quit_impl() override {}
  void wake_impl() override { ++wakes; }
  void eval_impl(const std::string& script) override { scripts.push_back(script); }
  Window* window_impl() override { return window; }

 public:
  Window* window = nullptr;
};

// A window that records the pages it was asked to load.
class LoadingWindow final : public Window {
 public:
  std::vector<std::string> loads;
  std::optional<std::string> url() override {
    return loads.empty() ? std::nullopt : std::optional(loads.back());
  }
  void navigate(const std::string& url) override { loads.push_back(url); }
  void clear_browsing_data(std::function<void(bool)> done) override { done(true); }
  bool holds_browsing_data() override { return true; }
  void unminimize() override {}
  void show() override {}
  void set_focus() override {}
};

constexpr const char* kPage = "helmwise://app/index.html";

TEST(AppCore, MessagesAreCheckedBeforeTheInvokeHandler) {
  ScriptedApp app;
  std::vector<std::string> invoked;
  app.on_invoke([&](ipc::Invocation call) {
    invoked.push_back(call.name);
    if (call.name != "get_system_status") return false;
    call.resolver->resolve(json::Value(call.args));
    return true;
  });
  struct Case {
    std::optional<std::string> page;
    std::optional<std::string> text;
    const char* answer;
  };
  const Case cases[] = {
      {"https://example.com/", R"({"cmd":"get_system_status"})",
       R"({"ok":false,"error":"IPC call refused: the page is not the application's own"})"},
      {std::nullopt, R"({"cmd":"get_system_status"})",
       R"({"ok":false,"error":"IPC call refused: the page is not the application's own"})"},
      {kPage, std::nullopt, R"({"ok":false,"error":"invalid IPC call: expected a text"})"},
      {kPage, R"({"name":"x"})",
       R"({"ok":false,"error":"invalid IPC call: expected an object with a text cmd"})"},
  };
  for (const Case& c : cases) {
    app.answers.clear();
    app.send(c.page, c.text);
    // Refused at once, on the calling (main) thread.
    ASSERT_EQ(app.answers.size(), 1u) << c.answer;
    EXPECT_EQ(app.answers[0], c.answer);
  }
  EXPECT_TRUE(invoked.empty());

  // An answer travels through the main-loop queue.
  app.answers.clear();
  app.send(kPage, R"({"cmd":"get_system_status","args":{"a":1}})");
  app.send(kPage, R"({"cmd":"no_such_command"})");
  EXPECT_TRUE(app.answers.empty());
  app.drain_queue();
  EXPECT_EQ(app.answers, (std::vector<std::string>{
                             R"({"ok":true,"value":{"a":1}})",
                             R"({"ok":false,"error":"command no_such_command not found"})"}));
  EXPECT_EQ(invoked, (std::vector<std::string>{"get_system_status", "no_such_command"}));
}

TEST(AppCore, EventsReachThePageInOrderFromOneWake) {
  ScriptedApp app;
  app.emit("installer-log", json::Value("one"));
  app.emit("installer-log", json::Value("two"));
  EXPECT_EQ(app.wakes, 1);
  EXPECT_TRUE(app.scripts.empty());
  app.drain_queue();
  ASSERT_EQ(app.scripts.size(), 2u);
  EXPECT_NE(app.scripts[0].find("one"), std::string::npos);
  EXPECT_NE(app.scripts[1].find("two"), std::string::npos);
  app.emit("installer-log", json::Value("three"));
  EXPECT_EQ(app.wakes, 2);
}

// Records every hook it sees; takes the calls named `taken`.
class ProbePlugin final : public Plugin {
 public:
  explicit ProbePlugin(std::vector<std::string>& seen) : seen_(seen) {}
  std::string_view name() const override { return "probe"; }
  Status attach(App&) override {
    seen_.push_back("attach");
    return {};
  }
  void on_page_load(App&, const std::string& url) override { seen_.push_back("load " + url); }
  void on_event(App&, RunEvent event) override {
    seen_.push_back(event == RunEvent::ready ? "ready" : "exit");
  }
  bool on_command(App&, ipc::Invocation& call) override {
    seen_.push_back("command " + call.name);
    if (call.name != "platform_payment_qr") return false;
    call.resolver->resolve(json::Value("plugin"));
    return true;
  }

 private:
  std::vector<std::string>& seen_;
};

// A plugin with nothing but a name: every hook's default does nothing.
class QuietPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "quiet"; }
};

TEST(AppCore, PluginHooks) {
  ScriptedApp app;
  std::vector<std::string> seen;
  ASSERT_TRUE(app.register_plugin(std::make_unique<QuietPlugin>()).ok());
  ASSERT_TRUE(app.register_plugin(std::make_unique<ProbePlugin>(seen)).ok());
  int handled = 0;
  app.on_invoke([&](ipc::Invocation call) {
    ++handled;
    call.resolver->resolve(json::Value("table"));
    return true;
  });
  app.on_setup([&](App& a) {
    seen.push_back("setup");
    a.exit(3);
  });

  app.page_loaded(kPage);
  app.send(kPage, R"({"cmd":"platform_payment_qr"})");
  app.send(kPage, R"({"cmd":"get_system_status"})");
  char arg0[] = "helmwise";
  char* argv[] = {arg0, nullptr};
  auto code = app.run(1, argv);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(app.answers, (std::vector<std::string>{R"({"ok":true,"value":"plugin"})",
                                                   R"({"ok":true,"value":"table"})"}));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "attach", "load helmwise://app/index.html", "command platform_payment_qr",
                      "command get_system_status", "setup", "ready", "exit"}));
}

TEST(AppCore, ThePageLoadsOnceAfterTheSetUpStepAndEveryHold) {
  char arg0[] = "helmwise";
  char* argv[] = {arg0, nullptr};
  const std::string entry = "helmwise://app/index.html";
  {
    // Nothing held: the page loads right after the set-up step.
    ScriptedApp app;
    LoadingWindow window;
    app.window = &window;
    std::size_t loads_in_setup = 99;
    app.on_setup([&](App&) { loads_in_setup = window.loads.size(); });
    ASSERT_TRUE(app.run(1, argv).ok());
    EXPECT_EQ(loads_in_setup, 0u);
    EXPECT_EQ(window.loads, std::vector<std::string>{entry});
  }
  {
    // Two holds: the page waits for both, and a second release of one
    // hold does not stand in for the other.
    ScriptedApp app;
    LoadingWindow window;
    app.window = &window;
    std::function<void()> first, second;
    app.on_setup([&](App& a) {
      first = a.hold_first_load();
      second = a.hold_first_load();
    });
    ASSERT_TRUE(app.run(1, argv).ok());
    EXPECT_TRUE(window.loads.empty());
    first();
    first();
    EXPECT_TRUE(window.loads.empty());
    second();
    EXPECT_EQ(window.loads, std::vector<std::string>{entry});
    // Asked once the page is there, a hold loads it again.
    app.hold_first_load()();
    EXPECT_EQ(window.loads, (std::vector<std::string>{entry, entry}));
  }
}

TEST(AppCore, ManagedStateIsKeyedByType) {
  ScriptedApp app;
  struct UpdaterState {
    bool configured = false;
  };
  EXPECT_EQ(app.state<UpdaterState>(), nullptr);
  EXPECT_TRUE(app.manage(UpdaterState{true}));
  ASSERT_NE(app.state<UpdaterState>(), nullptr);
  EXPECT_TRUE(app.state<UpdaterState>()->configured);
  // The command layer reaches the same registry.
  EXPECT_EQ(app.states().state<UpdaterState>(), app.state<UpdaterState>());
}

}  // namespace
}  // namespace helmwise::desktop
