#include "desktop/app.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macros would shadow our own names.
#undef Status
#undef None
#undef Bool
#endif

#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/downloads.h"
#include "desktop/trace.h"
#include "os/fs.h"
#include "shell/dispatch.h"

namespace helmwise::desktop {
namespace {

constexpr const char* kImageFilterName = "PNG, JPEG, WebP";
constexpr std::string_view kImageExtensions[] = {".png", ".jpg", ".jpeg", ".webp"};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool is_image_file(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  for (std::string_view ext : kImageExtensions) {
    if (lower.size() > ext.size() && lower.substr(lower.size() - ext.size()) == ext) return true;
  }
  return false;
}

class GtkWebWindow;

}  // namespace

struct App::Impl {
  Context context;
  std::function<void(App&)> setup;
  std::function<bool(ipc::Invocation)> invoke;
  std::vector<std::unique_ptr<Plugin>> plugins;
  ipc::StateRegistry states;
  std::vector<std::string> argv;

  GMainLoop* loop = nullptr;
  int exit_code = 0;
  GtkWidget* gtk_window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitWebsiteDataManager* data_manager = nullptr;
  std::unique_ptr<GtkWebWindow> main_window;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;

  void post(std::function<void()> task);
  static gboolean drain(gpointer data);

  Status open_window();
  void quit(int code);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
};

namespace {

class GtkWebWindow final : public Window {
 public:
  explicit GtkWebWindow(App::Impl& impl) : impl_(impl) {}

  std::optional<std::string> url() override {
    const char* uri = webkit_web_view_get_uri(impl_.view);
    if (!uri || !*uri) return std::nullopt;
    return std::string(uri);
  }
  void navigate(const std::string& url) override {
    webkit_web_view_load_uri(impl_.view, url.c_str());
  }
  void clear_browsing_data(std::function<void(bool)> done) override {
    auto* callback = new std::function<void(bool)>(std::move(done));
    webkit_website_data_manager_clear(
        impl_.data_manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(bool)>> done(
              static_cast<std::function<void(bool)>*>(data));
          GError* error = nullptr;
          gboolean ok = webkit_website_data_manager_clear_finish(
              WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
          g_clear_error(&error);
          (*done)(ok);
        },
        callback);
  }
  void unminimize() override { gtk_window_deiconify(GTK_WINDOW(impl_.gtk_window)); }
  void show() override { gtk_widget_show(impl_.gtk_window); }
  void set_focus() override {
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // A window manager that prevents focus stealing honours a request only
    // with a real time stamp.
    GdkWindow* gdk_window = gtk_widget_get_window(impl_.gtk_window);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
#endif
    gtk_window_present_with_time(GTK_WINDOW(impl_.gtk_window), time);
  }

 private:
  App::Impl& impl_;
};

// ---- Assets on our own scheme ------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  AssetResponse answer = impl->context.assets.serve(webkit_uri_scheme_request_get_uri(request));
  // The body lives as long as the table, which lives as long as the process.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      answer.body.data(), static_cast<gssize>(answer.body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  std::string mime = answer.mime.substr(0, answer.mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.mime.c_str());
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- Navigation ----------------------------------------------------------

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string_view target = uri ? uri : "";
      // Files the page makes (blob: and data: links) are let through: with
      // a download name they are saved at once, without one their answer
      // is turned into a download below, so they never replace the page.
      if (is_app_uri(target) || starts_with(target, "blob:") || starts_with(target, "data:")) {
        webkit_policy_decision_use(decision);
      } else {
        trace("navigation refused");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      trace("new window refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      WebKitURIResponse* response =
          webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      const char* uri = webkit_uri_response_get_uri(response);
      if (uri && is_app_uri(uri)) return FALSE;
      // Only the page's own files reach this point (see above).
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- Downloads -------------------------------------------------------------

gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto folder = os::downloads_dir();
  std::error_code ec;
  if (folder) std::filesystem::create_directories(*folder, ec);
  auto path = folder ? reserve_download_path(*folder, suggested ? suggested : "")
                     : Result<std::filesystem::path>(std::move(folder).take_failure());
  if (!path) {
    trace("download refused");
    webkit_download_cancel(download);
    return TRUE;
  }
  // The name is ours: reserve_download_path has just made the empty file.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, path->c_str());
  return TRUE;
}

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                     const char* dest = webkit_download_get_destination(d);
                     std::string name =
                         dest ? std::filesystem::path(dest).filename().string() : std::string();
                     trace("download saved " + name);
                   }),
                   nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                     // Leave no empty placeholder behind.
                     if (const char* dest = webkit_download_get_destination(d)) {
                       std::error_code ec;
                       if (std::filesystem::file_size(dest, ec) == 0 && !ec) {
                         std::filesystem::remove(dest, ec);
                       }
                     }
                     trace("download failed");
                   }),
                   nullptr);
}

// ---- The file picker: images only ----------------------------------------

gboolean run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, GTK_WINDOW(impl->gtk_window), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files,
                                       webkit_file_chooser_request_get_select_multiple(request));
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, kImageFilterName);
  for (const char* type : {"image/png", "image/jpeg", "image/webp"}) {
    gtk_file_filter_add_mime_type(filter, type);
  }
  for (const char* pattern :
       {"*.png", "*.jpg", "*.jpeg", "*.webp", "*.PNG", "*.JPG", "*.JPEG", "*.WEBP"}) {
    gtk_file_filter_add_pattern(filter, pattern);
  }
  gtk_file_chooser_add_filter(files, filter);
  g_object_ref(request);
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* request = static_cast<WebKitFileChooserRequest*>(data);
                     std::vector<std::string> paths;
                     bool ok = response == GTK_RESPONSE_ACCEPT;
                     if (ok) {
                       GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* it = chosen; it; it = it->next) {
                         auto* name = static_cast<char*>(it->data);
                         // A typed name gets past the filter; the page is
                         // given images only.
                         if (!is_image_file(name)) ok = false;
                         paths.emplace_back(name);
                         g_free(name);
                       }
                       g_slist_free(chosen);
                     }
                     if (ok && !paths.empty()) {
                       std::vector<const char*> list;
                       for (const auto& p : paths) list.push_back(p.c_str());
                       list.push_back(nullptr);
                       webkit_file_chooser_request_select_files(request, list.data());
                     } else {
                       webkit_file_chooser_request_cancel(request);
                     }
                     g_object_unref(request);
                     g_object_unref(dialog);
                   }),
                   request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return TRUE;
}

// ---- Bridge ----------------------------------------------------------------

gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
  static_cast<App::Impl*>(data)->handle_message(value, reply);
  return TRUE;
}

void fail_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* answer = jsc_value_new_string(context, reply_text(false, json::Value(text)).c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
}

// Where the web view keeps its data: folders named after the bundle id.
WebKitWebsiteDataManager* new_data_manager(const std::string& bundle_id) {
  auto base = os::local_data_dir();
  if (!base) return webkit_website_data_manager_new(nullptr, nullptr);
  std::string data = (*base / bundle_id / "webview").string();
  std::string cache = (*base / bundle_id / "webview-cache").string();
  return webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                         "base-cache-directory", cache.c_str(), nullptr);
}

}  // namespace

void App::Impl::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  // Only our own page may call; any other document that reached the view
  // (it should not) is refused before anything is read.
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !is_app_uri(uri)) {
    trace("call refused: not the application's page");
    fail_reply(reply, js, "IPC call refused: the page is not the application's own");
    return;
  }
  if (!jsc_value_is_string(value)) {
    fail_reply(reply, js, "invalid IPC call: expected a text");
    return;
  }
  char* raw = jsc_value_to_string(value);
  auto message = parse_invoke_message(raw ? raw : "");
  g_free(raw);
  if (!message) {
    fail_reply(reply, js, message.error());
    return;
  }
  trace("invoke " + message->name);

  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  ipc::Invocation call;
  call.name = message->name;
  call.args = std::move(message->args);
  call.bytes_payload = message->bytes_payload;
  call.resolver =
      std::make_shared<ipc::Resolver>([this, reply, js, name = call.name](bool ok, json::Value payload) {
        std::string text = reply_text(ok, payload);
        post([reply, js, name, ok, text = std::move(text)] {
          JSCValue* answer = jsc_value_new_string(js, text.c_str());
          webkit_script_message_reply_return_value(reply, answer);
          g_object_unref(answer);
          webkit_script_message_reply_unref(reply);
          g_object_unref(js);
          trace("answered " + name + (ok ? " ok" : " rejected"));
        });
      });
  auto resolver = call.resolver;
  std::string name = call.name;
  if (!invoke || !invoke(std::move(call))) {
    resolver->reject(json::Value(command_not_found_text(name)));
  }
}

void App::Impl::post(std::function<void()> task) {
  std::lock_guard lock(queue_mutex);
  queue.push_back(std::move(task));
  if (!drain_scheduled) {
    drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  }
}

gboolean App::Impl::drain(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(impl->queue_mutex);
    tasks.swap(impl->queue);
    impl->drain_scheduled = false;
  }
  for (auto& task : tasks) task();
  return G_SOURCE_REMOVE;
}

void App::Impl::quit(int code) {
  exit_code = code;
  if (loop) g_main_loop_quit(loop);
}

Status App::Impl::open_window() {
  const AppConfig& config = context.config;
  const WindowConfig& wc = config.window;

  data_manager = new_data_manager(config.bundle_id);
  web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(web_context, "download-started", G_CALLBACK(download_started), this);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kBridgeChannel, nullptr)) {
    g_object_unref(content);
    return failure("the bridge channel could not be registered");
  }
  g_signal_connect(content, "script-message-with-reply-received::helmwise",
                   G_CALLBACK(script_message), this);
  std::string origin_pattern = std::string(kAppOrigin) + "*";
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  std::string source(bridge_script());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                      "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), this);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(run_file_chooser), this);
  if (!wc.file_drop) gtk_drag_dest_unset(GTK_WIDGET(view));
  if (trace_enabled()) {
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_FINISHED) {
                         const char* uri = webkit_web_view_get_uri(v);
                         trace(std::string("page loaded ") + (uri ? uri : ""));
                       }
                     }),
                     nullptr);
  }

  gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(gtk_window);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, wc.resizable);
  gtk_window_set_decorated(window, wc.decorated);
  if (wc.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (auto icon = context.assets.find(wc.icon); icon && !wc.icon.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->data()),
                                        icon->size(), nullptr);
    read = gdk_pixbuf_loader_close(loader, nullptr) && read;
    if (read) gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
    g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
  g_signal_connect(gtk_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->gtk_window = nullptr;
                     impl->view = nullptr;
                     impl->quit(0);
                   }),
                   this);
  // Keys go to the page from the start, without a click first.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  main_window = std::make_unique<GtkWebWindow>(*this);

  std::string entry = std::string(kAppOrigin) + config.entry;
  webkit_web_view_load_uri(view, entry.c_str());
  if (wc.visible) gtk_widget_show_all(gtk_window);
  return {};
}

App::App(Context context) : impl_(std::make_unique<Impl>()) { impl_->context = std::move(context); }

App::~App() = default;

const AppConfig& App::config() const { return impl_->context.config; }
void App::on_setup(std::function<void(App&)> step) { impl_->setup = std::move(step); }
void App::on_invoke(std::function<bool(ipc::Invocation)> handler) { impl_->invoke = std::move(handler); }

Status App::register_plugin(std::unique_ptr<Plugin> plugin) {
  Status attached = plugin->attach(*this);
  if (attached) impl_->plugins.push_back(std::move(plugin));
  return attached;
}

ipc::StateRegistry& App::states() { return impl_->states; }

Result<int> App::run(int argc, char** argv) {
  impl_->argv.assign(argv, argv + argc);
  if (!gtk_init_check(&argc, &argv)) return failure("cannot open the display");
  g_set_application_name(impl_->context.config.product_name.c_str());
  Status opened = impl_->open_window();
  if (!opened) return std::move(opened).take_failure();
  if (impl_->setup) impl_->setup(*this);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(impl_->loop);
  return impl_->exit_code;
}

void App::post(std::function<void()> task) { impl_->post(std::move(task)); }

Window* App::window(std::string_view label) {
  if (!impl_->main_window || !impl_->gtk_window || label != impl_->context.config.window.label) {
    return nullptr;
  }
  return impl_->main_window.get();
}

void App::emit(const std::string& event, const json::Value& payload) {
  std::string script = event_script(event, payload);
  impl_->post([impl = impl_.get(), script = std::move(script)] {
    if (!impl->view) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void App::exit(int code) {
  impl_->post([impl = impl_.get(), code] { impl->quit(code); });
}

void App::restart() {
  impl_->post([impl = impl_.get()] {
    auto exe = os::current_executable();
    if (!exe) return;
    std::vector<char*> args;
    for (auto& a : impl->argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    // The new image starts as a first launch: our sockets close on exec,
    // the single-instance name with them.
    ::execv(exe->c_str(), args.data());
  });
}

}  // namespace helmwise::desktop
