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
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void set_focus() = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The window with this label, or nullptr.
  virtual Window* window(std::string_view label) = 0;
};

class App;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Status attach(App& app) = 0;
};

// The application: one window with a web view showing the embedded front
// end, the bridge to the invoke handler, events to the page, plugins and one
// managed state. Everything but emit, exit, restart and post belongs to the
// main thread.
class App final : public ipc::AppHandle, public WindowHost {
 public:
  explicit App(Context context);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const;

  // Runs once on the main thread, after the window exists and before the
  // event loop serves the page.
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

  void emit(const std::string& event, const json::Value& payload) override;
  void exit(int code) override;
  void restart() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace helmwise::desktop
