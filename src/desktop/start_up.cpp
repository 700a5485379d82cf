#include "desktop/start_up.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/app_paths.h"
#include "common/state_read.h"
#include "common/utf8.h"
#include "desktop/painting.h"
#include "desktop/single_instance_plugin.h"
#include "desktop/trace.h"
#include "desktop/updater_plugin.h"
#include "helmwise/build_config.h"
#include "os/folder_listing.h"
#include "os/fs.h"
#include "os/thread.h"
#include "shell/dispatch.h"
#include "shell/leftovers.h"

namespace helmwise::desktop {
namespace {

// The context holds the whole decompressed front end; building it gets a
// stack of its own so that its size never depends on the main thread's.
constexpr std::size_t kContextStackBytes = std::size_t{8} * 1024 * 1024;

Result<Context> build_context(const WindowModule& module) {
  Context context;
  context.config = helmwise_config();
  auto assets = load_assets(module.frontend, kFrontendResourcePrefix);
  if (!assets) return std::move(assets).take_failure();
  if (!assets->contains(context.config.entry)) {
    return failure("the embedded front end has no " + context.config.entry);
  }
  context.assets = std::move(*assets);
  return context;
}

// Deeper than any folder a web view makes for its data.
constexpr int kMaxDataDepth = 16;

bool holds_files_below(const std::filesystem::path& dir, int depth) {
  if (depth > kMaxDataDepth) return true;
  bool found = false;
  const Status listed = os::for_each_folder_entry(dir, false, [&](const os::FolderEntry& entry) {
    found = entry.info.kind != os::EntryKind::directory ||
            holds_files_below(dir / entry.name, depth + 1);
    return !found;
  });
  return found || !listed;
}

}  // namespace

bool folder_holds_files(const std::filesystem::path& dir) {
  auto info = os::entry_info(dir, false);
  if (!info) return true;
  if (!*info) return false;
  if ((*info)->kind != os::EntryKind::directory) return true;
  return holds_files_below(dir, 0);
}

AppConfig helmwise_config() {
  AppConfig config;
  config.bundle_id = build::kBundleId;
  config.product_name = build::kProductName;
  config.version = build::kVersion;
  config.entry = "index.html";
  config.window.label = "main";
  config.window.title = "Helmwise";
  config.window.width = 940;
  config.window.height = 720;
  config.window.min_width = 820;
  config.window.min_height = 640;
  config.window.centered = true;
  config.window.resizable = true;
  config.window.decorated = true;
  config.window.visible = true;
  config.window.file_drop = false;
  config.window.icon = "assets/helmwise-icon-128.png";
  return config;
}

bool last_run_version_current(const std::optional<std::string>& stored, std::string_view version) {
  if (!stored || !is_valid_utf8(*stored)) return false;
  return trim_unicode(*stored) == version;
}

void check_last_run_version(WindowHost& app) {
  auto paths = resolve_app_paths();
  if (!paths) return;
  std::filesystem::path file = paths->stateDir / kLastRunVersionFile;
  std::optional<std::string> stored;
  if (auto text = read_state_file(file, kRecordCap)) stored = std::move(*text);
  if (last_run_version_current(stored, build::kVersion)) {
    trace("last-run-version current");
    return;
  }
  trace("last-run-version refresh");

  // A new build must not meet what an older page left in the web view's
  // storage: clear it all before the page first loads, so that it loads
  // once and never sees the old data. A web view that has stored nothing
  // is already in the state a clearing would leave.
  Window* window = app.window("main");
  if (window && !window->holds_browsing_data()) {
    trace("website data empty");
  } else if (window) {
    std::function<void()> load = app.hold_first_load();
    window->clear_browsing_data([load](bool cleared) {
      trace(cleared ? "website data cleared" : "website data not cleared");
      load();
    });
  }

  (void)os::create_private_folders(paths->stateDir);
  const Status written = os::write_file_in_place(file, std::string(build::kVersion) + "\n");
  trace(written ? "last-run-version written" : "last-run-version not written");
}

void focus_main_window(WindowHost& app, const std::vector<std::string>&, const std::string&) {
  Window* window = app.window("main");
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus();
  trace("window focused");
}

void setup_app(App& app) {
  (void)remove_leftovers_at_start();
  check_last_run_version(app);
  join_updater(app, build_updater_state(), std::make_unique<UpdaterPlugin>());
}

int run_window_app(int argc, char** argv, os::File instance_socket, const WindowModule& module) {
  // First of all, before GTK, WebKit and our own work start threads that
  // read the environment.
  if (choose_painting()) trace("painting on the CPU: no GPU to open");
  std::optional<Result<Context>> built;
  if (!os::run_on_stack(kContextStackBytes, [&] { built.emplace(build_context(module)); })) {
    std::fprintf(stderr, "failed to start the thread that builds the application context\n");
    return 101;
  }
  if (!built->ok()) {
    std::fprintf(stderr, "failed to build the application context: %s\n", built->error().c_str());
    return 101;
  }

  // These live until the process ends: it ends with _Exit while command
  // work may still hold them.
  App* app = create_app(std::move(built->value())).release();
  if (instance_socket.is_open()) {
    auto plugin = std::make_unique<SingleInstancePlugin>(
        std::move(instance_socket),
        [](App& app, const std::vector<std::string>& argv, const std::string& cwd) {
          focus_main_window(app, argv, cwd);
        });
    (void)app->register_plugin(std::move(plugin));
  }
  app->on_setup(setup_app);
  auto* env = new CommandEnvironment;
  env->table = new CommandTable(module.commands());
  env->app = app;
  env->states = &app->states();
  app->on_invoke([env](ipc::Invocation call) { return dispatch_command(*env, std::move(call)); });

  auto code = app->run(argc, argv);
  if (!code) {
    std::fprintf(stderr, "error while running Helmwise app: %s\n", code.error().c_str());
    return 101;
  }
  return *code;
}

}  // namespace helmwise::desktop
