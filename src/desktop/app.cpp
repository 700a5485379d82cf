/*
 * Runs the platform-free part of the desktop application: start-up, the first page load, calls
 * from the page, and events to it. The window and event loop are reached through the *_impl
 * functions of a backend. Work from other threads enters through post, which queues it for
 * drain_queue on the main loop; answers, events, exit and restart all take this path, so they keep
 * their posting order. A call from the page passes the origin check and the parser, then the
 * plugins, then the invoke handler.
 */
#include "desktop/app.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/trace.h"
#include "os/fs.h"
#include "os/process.h"
#include "shell/dispatch.h"

namespace helmwise::desktop {

struct App::Core {
  Context context;
  std::function<void(App&)> setup;
  std::function<bool(ipc::Invocation)> invoke;
  std::vector<std::unique_ptr<Plugin>> plugins;
  ipc::StateRegistry states;
  std::vector<std::string> argv;
  int exit_code = 0;

  // The first page load waits for the set-up step and for every hold.
  bool setup_done = false;
  // A count, since several holders may delay the load at once. It has no lock and belongs to the
  // main thread.
  int load_holds = 0;
  bool entry_loaded = false;

  // Guards queue and drain_scheduled, the members that post touches from other threads.
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;
};

App::App(Context context) : core_(std::make_unique<Core>()) { core_->context = std::move(context); }

// Defined here because unique_ptr needs the complete Core type to destroy it.
App::~App() = default;

const AppConfig& App::config() const { return core_->context.config; }
const Context& App::context() const { return core_->context; }
void App::on_setup(std::function<void(App&)> step) { core_->setup = std::move(step); }
void App::on_invoke(std::function<bool(ipc::Invocation)> handler) {
  core_->invoke = std::move(handler);
}

// A plugin is stored only after attach succeeds; otherwise it is destroyed on return, so a failing
// attach must leave no pointer to the plugin behind.
Status App::register_plugin(std::unique_ptr<Plugin> plugin) {
  Status attached = plugin->attach(*this);
  if (attached) core_->plugins.push_back(std::move(plugin));
  return attached;
}

ipc::StateRegistry& App::states() { return core_->states; }

// The arguments are copied first because init_impl takes them by reference and may change them.
// Holds taken in the set-up step count before the first load is tried. A failure to open the
// display or window returns before set-up and before plugin events.
Result<int> App::run(int argc, char** argv) {
  core_->argv.assign(argv, argv + argc);
  if (!init_impl(argc, argv)) return failure("cannot open the display");
  Status opened = open_window_impl();
  if (!opened) return std::move(opened).take_failure();
  if (core_->setup) core_->setup(*this);
  core_->setup_done = true;
  load_entry_when_free();
  for (auto& plugin : core_->plugins) plugin->on_event(*this, RunEvent::ready);
  run_loop_impl();
  for (auto& plugin : core_->plugins) plugin->on_event(*this, RunEvent::exit);
  return core_->exit_code;
}

// One wake-up serves a whole batch: three posts before a drain call wake_impl once. It is called
// with the mutex held, so it must not run drain_queue directly.
void App::post(std::function<void()> task) {
  std::lock_guard lock(core_->queue_mutex);
  core_->queue.push_back(std::move(task));
  if (!core_->drain_scheduled) {
    core_->drain_scheduled = true;
    wake_impl();
  }
}

void App::drain_queue() {
  std::deque<std::function<void()>> tasks;
  {
    // Tasks are swapped out and run unlocked, so a task may itself call post. Clearing the flag
    // first makes such a post ask for another drain.
    std::lock_guard lock(core_->queue_mutex);
    tasks.swap(core_->queue);
    core_->drain_scheduled = false;
  }
  for (auto& task : tasks) task();
}

void App::quit(int code) {
  core_->exit_code = code;
  quit_impl();
}

Window* App::window(std::string_view label) {
  if (label != core_->context.config.window.label) return nullptr;
  return window_impl();
}

std::function<void()> App::hold_first_load() {
  if (core_->entry_loaded) {
    return [this] {
      Window* window = window_impl();
      if (!window) return;
      if (auto url = window->url()) window->navigate(*url);
    };
  }
  ++core_->load_holds;
  // Copies of the returned function share this flag, so one hold is subtracted only once.
  auto released = std::make_shared<bool>(false);
  return [this, released] {
    if (*released) return;
    *released = true;
    --core_->load_holds;
    load_entry_when_free();
  };
}

// Called after set-up and at each release, so whichever comes last starts the load. With one hold
// released during set-up, the count is 0 but setup_done is still false, and run makes the load.
void App::load_entry_when_free() {
  if (!core_->setup_done || core_->load_holds > 0 || core_->entry_loaded) return;
  Window* window = window_impl();
  if (!window) return;
  // Set before navigating, so a nested call cannot start a second load.
  core_->entry_loaded = true;
  std::string entry = std::string(kAppOrigin) + core_->context.config.entry;
  trace("page load started");
  window->navigate(entry);
}

void App::receive_message(const std::optional<std::string>& page_url,
                          const std::optional<std::string>& text, Reply reply) {
  // Only our own page may call; any other document that reached the view
  // (it should not) is refused before anything is read.
  if (!page_url || !is_app_uri(*page_url)) {
    trace("call refused: not the application's page");
    reply(
        reply_text(false, json::Value("IPC call refused: the page is not the application's own")));
    return;
  }
  if (!text) {
    reply(reply_text(false, json::Value("invalid IPC call: expected a text")));
    return;
  }
  auto message = parse_invoke_message(*text);
  if (!message) {
    reply(reply_text(false, json::Value(message.error())));
    return;
  }
  trace("invoke " + message->name);

  ipc::Invocation call;
  call.name = message->name;
  call.args = std::move(message->args);
  call.bytes_payload = message->bytes_payload;
  call.resolver = std::make_shared<ipc::Resolver>(
      [this, reply = std::move(reply), name = call.name](bool ok, const json::Value& payload) {
        std::string text = reply_text(ok, payload);
        // The answer text is already built, so payload need not outlive the resolver's call; the
        // page's reply runs on the main loop.
        post([reply, name, ok, text = std::move(text)] {
          reply(text);
          trace("answered " + name + (ok ? " ok" : " rejected"));
        });
      });
  // Plugins are asked in registration order, and the first to take the call ends the search.
  for (auto& plugin : core_->plugins) {
    if (plugin->on_command(*this, call)) return;
  }
  // Kept aside because call is moved into the handler, yet an unknown name must still be rejected.
  auto resolver = call.resolver;
  std::string name = call.name;
  if (!core_->invoke || !core_->invoke(std::move(call))) {
    resolver->reject(json::Value(command_not_found_text(name)));
  }
}

void App::page_loaded(const std::string& url) {
  trace("page loaded " + url);
  for (auto& plugin : core_->plugins) plugin->on_page_load(*this, url);
}

// The script is built before posting, so the caller's payload may go away at once.
void App::emit(const std::string& event, const json::Value& payload) {
  std::string script = event_script(event, payload);
  post([this, script = std::move(script)] { eval_impl(script); });
}

// Posted rather than immediate, so answers and events queued earlier are handled before the loop
// is told to end.
void App::exit(int code) {
  post([this, code] { quit(code); });
}

// Uses the arguments saved by run and does not go through quit.
void App::restart() {
  post([this] {
    // The new image starts as a first launch: our sockets close on exec,
    // the single-instance name with them.
    (void)os::reexec_self(core_->argv);
  });
}

}  // namespace helmwise::desktop
