#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/assets.h"
#include "ipc/invocation.h"
#include "ipc/state_registry.h"
#include "os/result.h"

namespace helmwise::desktop {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool centered = true;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool file_drop = true;  // files dropped onto the page reach it
  std::string icon;       // an asset of the front end, shown as the window's icon
};

struct AppConfig {
  std::string bundle_id;  // names the web view's data folders
  std::string product_name;
  std::string version;
  std::string entry = "index.html";
  WindowConfig window;
};

// What the application is built from: the configuration and the embedded
// front end.
struct Context {
  AppConfig config;
  AssetTable assets;
};

// A window with its web view, as the set-up step and the plugins see it.
// Every request is sent as is; the window system may decline it.
class Window {
 public:
  virtual ~Window() = default;
  // The web view's current URL, when it has one.
  virtual std::optional<std::string> url() = 0;
  virtual void navigate(const std::string& url) = 0;
  // Clears every kind of website data of every origin; `done` runs on the
  // main thread with whether that succeeded.
  virtual void clear_browsing_data(std::function<void(bool cleared)> done) = 0;
  // Whether the web view's data folders held anything when it started (a
  // page's storage, caches, the engine's own files from an earlier run); a
  // web view that keeps its data in memory holds nothing yet.
  virtual bool holds_browsing_data() = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void set_focus() = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The window with this label, or nullptr.
  virtual Window* window(std::string_view label) = 0;
  // Keeps the main window's first page load back until the returned
  // function runs (main thread; once is enough, later calls do nothing), so
  // that the set-up step can prepare the web view before the page starts.
  // Asked after that load, the function loads the current page again.
  virtual std::function<void()> hold_first_load() = 0;
};

class App;

// What happens to the application as a whole, for the plugins.
enum class RunEvent {
  ready,  // the set-up step has run; the event loop is about to serve the page
  exit,   // the event loop has ended
};

// Something that sits beside the core (single instance, updater) and hooks
// into it. Every hook runs on the main thread; the defaults do nothing.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Once, at registration; a failure leaves the plugin out.
  virtual Status attach(App&) { return {}; }
  // Each time the window has finished loading a page.
  virtual void on_page_load(App&, const std::string& /*url*/) {}
  virtual void on_event(App&, RunEvent) {}
  // Sees each call from the page before the invoke handler; true when the
  // plugin has taken the call (and settles its resolver).
  virtual bool on_command(App&, ipc::Invocation&) { return false; }
};

// The application: one window with a web view showing the embedded front
// end, the bridge to the invoke handler, events to the page, plugins and the
// managed state. This is the platform-free core (the main-loop queue, the
// page's origin check, message parsing and the resolvers, plugins, state);
// a backend (the GTK/WebKit one: gtk_webkit_app.cpp) implements the
// protected *_impl functions. Everything but emit, exit, restart, post and
// the managed state belongs to the main thread.
class App : public ipc::AppHandle, public WindowHost {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const;
  const Context& context() const;

  // Runs once on the main thread, after the window exists and before the
  // page is loaded (unless the step holds that load back, see
  // hold_first_load) and the event loop serves it.
  void on_setup(std::function<void(App&)> step);
  // Gets every call from the page; false when the name is unknown, which
  // the bridge then refuses.
  void on_invoke(std::function<bool(ipc::Invocation)> handler);

  Status register_plugin(std::unique_ptr<Plugin> plugin);

  // Managed state, one value per type (see ipc::StateRegistry).
  template <class T>
  bool manage(T state) {
    return states().manage(std::move(state));
  }
  template <class T>
  T* state() {
    return states().template state<T>();
  }
  ipc::StateRegistry& states();

  // Opens the window and runs the event loop until the application exits;
  // the exit code, or a failure of the window system.
  Result<int> run(int argc, char** argv);

  // Runs `task` on the main loop; tasks run in the order they were posted.
  // Callable from any thread.
  void post(std::function<void()> task);

  Window* window(std::string_view label) override;
  std::function<void()> hold_first_load() override;

  void emit(const std::string& event, const json::Value& payload) override;
  void exit(int code) override;
  void restart() override;

 protected:
  explicit App(Context context);

  // One call posted by the page: `page_url` is what the main frame shows
  // (nullopt: nothing), `text` the message when it is a text. `reply` gets
  // the answer's JSON text exactly once, on the main thread.
  using Reply = std::function<void(const std::string& answer)>;
  void receive_message(const std::optional<std::string>& page_url,
                       const std::optional<std::string>& text, Reply reply);
  // The window has finished loading `url`.
  void page_loaded(const std::string& url);
  // Runs the tasks posted so far, in order; the backend calls it on the
  // main loop after wake_impl.
  void drain_queue();
  // Ends the event loop with `code` (main thread).
  void quit(int code);
  // Loads the entry page into the main window once nothing holds it back.
  void load_entry_when_free();

  // Prepares the window system; false when there is no display.
  virtual bool init_impl(int& argc, char**& argv) = 0;
  // Opens the window with an empty web view: the core loads the page.
  virtual Status open_window_impl() = 0;
  // Runs the event loop until quit_impl.
  virtual void run_loop_impl() = 0;
  virtual void quit_impl() = 0;
  // Asks the main loop to call drain_queue soon; callable from any thread.
  virtual void wake_impl() = 0;
  // Runs a script in the page, when there is one (main thread).
  virtual void eval_impl(const std::string& script) = 0;
  // The main window while it exists, else nullptr.
  virtual Window* window_impl() = 0;

 private:
  struct Core;
  std::unique_ptr<Core> core_;
};

// The platform's application over `context` (the GTK/WebKit one on Linux).
std::unique_ptr<App> create_app(Context context);

}  // namespace helmwise::desktop
