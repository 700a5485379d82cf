// The GTK/WebKit backend of App: one GTK window holding one WebKit view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macros would shadow our own names.
#undef Status
#undef None
#undef Bool
#endif

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/gtk_handlers.h"
#include "desktop/start_up.h"
#include "desktop/trace.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/loopback_port.h"

namespace helmwise::desktop {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// ---- Assets on our own scheme ------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  AssetResponse answer = assets->serve(webkit_uri_scheme_request_get_uri(request));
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

gboolean decide_navigation(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  // Files the page makes (blob: and data: links) are let through: with a
  // download name they are saved at once, without one their answer is
  // turned into a download below, so they never replace the page.
  if (is_app_uri(target) || starts_with(target, "blob:") || starts_with(target, "data:")) {
    webkit_policy_decision_use(decision);
  } else {
    trace("navigation refused");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean decide_response(WebKitPolicyDecision* decision) {
  WebKitURIResponse* response =
      webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  const char* uri = webkit_uri_response_get_uri(response);
  if (uri && is_app_uri(uri)) return FALSE;
  // Only the page's own files reach this point (see above).
  webkit_policy_decision_download(decision);
  return TRUE;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      return decide_navigation(decision);
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      trace("new window refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      return decide_response(decision);
    default:
      return FALSE;
  }
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Where the web view keeps its data: folders named after the bundle id,
// made the user's alone before the engine first writes there. The engine
// makes what it keeps inside (storage, caches, HSTS) with the umask's modes;
// the folders' own 0700 keeps everyone else out of all of it. Where they
// cannot be had the data stays in memory: the page keeps nothing it needs
// across starts.
// `held` says whether the folders held anything before the engine first
// wrote there: it makes files of its own at every start.
WebKitWebsiteDataManager* new_data_manager(const std::string& bundle_id, bool& held) {
  auto base = os::local_data_dir();
  if (!base) {
    trace("website data in memory");
    return webkit_website_data_manager_new_ephemeral();
  }
  const std::filesystem::path data = *base / bundle_id / "webview";
  const std::filesystem::path cache = *base / bundle_id / "webview-cache";
  if (!os::ensure_private_folder(data) || !os::ensure_private_folder(cache)) {
    trace("website data in memory");
    return webkit_website_data_manager_new_ephemeral();
  }
  held = folder_holds_files(data) || folder_holds_files(cache);
  return webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                         "base-cache-directory", cache.c_str(), nullptr);
}

// Nothing the page's markup asks for may reach the network: the CSP stops
// requests, but a preconnect, or a clicked link whose navigation we refuse,
// still has the engine open a connection. So every network load goes to a
// proxy at a loopback port this process holds bound and never listens on:
// it is refused at once, and no other program can take the port. Our own
// scheme is served in this process, not over the network. Should the port
// not be had, a privileged port (other users cannot listen there) stands in.
constexpr std::uint16_t kFallbackProxyPort = 1;

void confine_network(WebKitWebsiteDataManager* manager, std::uint16_t port) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  webkit_network_proxy_settings_free(settings);
}

// Sends one answer back to the page's promise and lets go of the message.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
  JSCValue* answer = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  webkit_script_message_reply_unref(reply);
  g_object_unref(js);
}

class GtkWebkitApp;

class GtkWebWindow final : public Window {
 public:
  explicit GtkWebWindow(GtkWebkitApp& app) : app_(app) {}

  std::optional<std::string> url() override;
  void navigate(const std::string& url) override;
  void clear_browsing_data(std::function<void(bool)> done) override;
  bool holds_browsing_data() override;
  void unminimize() override;
  void show() override;
  void set_focus() override;

 private:
  GtkWebkitApp& app_;
};

class GtkWebkitApp final : public App {
 public:
  explicit GtkWebkitApp(Context context) : App(std::move(context)), main_window_(*this) {}

  GtkWidget* gtk_window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebsiteDataManager* data_manager = nullptr;
  // Whether data_manager's folders held data from an earlier run.
  bool held_data = false;

 protected:
  bool init_impl(int& argc, char**& argv) override;
  Status open_window_impl() override;
  void run_loop_impl() override;
  void quit_impl() override {
    if (loop_) g_main_loop_quit(loop_);
  }
  void wake_impl() override;
  void eval_impl(const std::string& script) override;
  Window* window_impl() override { return gtk_window ? &main_window_ : nullptr; }

 private:
  void create_web_context();
  std::uint16_t hold_proxy_port();
  Status create_view();
  void apply_settings();
  void connect_view_signals();
  void create_window();
  void set_icon(GtkWindow* window);
  void show_window();

  static gboolean drain(gpointer data);
  static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data);
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void window_destroyed(GtkWidget*, gpointer data);

  GMainLoop* loop_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  // The proxy's dead end, held for the life of the process.
  os::File proxy_port_;
  GtkWebWindow main_window_;
};

// ---- The window as the set-up step and the plugins see it -----------------

std::optional<std::string> GtkWebWindow::url() {
  const char* uri = webkit_web_view_get_uri(app_.view);
  if (!uri || !*uri) return std::nullopt;
  return std::string(uri);
}

void GtkWebWindow::navigate(const std::string& url) {
  webkit_web_view_load_uri(app_.view, url.c_str());
}

void GtkWebWindow::clear_browsing_data(std::function<void(bool)> done) {
  auto* callback = new std::function<void(bool)>(std::move(done));
  webkit_website_data_manager_clear(
      app_.data_manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> done(
            static_cast<std::function<void(bool)>*>(data));
        GError* error = nullptr;
        gboolean ok = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                               result, &error);
        g_clear_error(&error);
        (*done)(ok);
      },
      callback);
}

bool GtkWebWindow::holds_browsing_data() { return app_.held_data; }

void GtkWebWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(app_.gtk_window)); }
void GtkWebWindow::show() { gtk_widget_show(app_.gtk_window); }

void GtkWebWindow::set_focus() {
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // A window manager that prevents focus stealing honours a request only
  // with a real time stamp.
  GdkWindow* gdk_window = gtk_widget_get_window(app_.gtk_window);
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
#endif
  gtk_window_present_with_time(GTK_WINDOW(app_.gtk_window), time);
}

// ---- The main loop ---------------------------------------------------------

bool GtkWebkitApp::init_impl(int& argc, char**& argv) {
  // The program's name is its application id, as the desktop entry is named
  // and its StartupWMClass says: docks match the window by its WM_CLASS (both
  // parts) on X11 and by the app id GTK takes from it on Wayland.
  // (GTK's start sets the class from the name, capitalised: it is set after.)
  g_set_prgname(config().bundle_id.c_str());
  if (!gtk_init_check(&argc, &argv)) return false;
  gdk_set_program_class(config().bundle_id.c_str());
  g_set_application_name(config().product_name.c_str());
  return true;
}

void GtkWebkitApp::run_loop_impl() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);
}

void GtkWebkitApp::wake_impl() {
  g_idle_add_full(G_PRIORITY_DEFAULT, &GtkWebkitApp::drain, this, nullptr);
}

gboolean GtkWebkitApp::drain(gpointer data) {
  static_cast<GtkWebkitApp*>(data)->drain_queue();
  return G_SOURCE_REMOVE;
}

void GtkWebkitApp::eval_impl(const std::string& script) {
  if (!view) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- The bridge --------------------------------------------------------------

gboolean GtkWebkitApp::script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  auto* app = static_cast<GtkWebkitApp*>(data);
  JSCContext* js = jsc_value_get_context(value);
  const char* uri = app->view ? webkit_web_view_get_uri(app->view) : nullptr;
  std::optional<std::string> page_url;
  if (uri) page_url = uri;
  std::optional<std::string> text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  // Held until the one answer has gone back (send_reply lets go).
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  app->receive_message(page_url, text,
                       [reply, js](const std::string& answer) { send_reply(reply, js, answer); });
  return TRUE;
}

// ---- The window and its web view -----------------------------------------------

// The web context: our data folders, our scheme (secure, CORS-enabled) and
// the download handler.
void GtkWebkitApp::create_web_context() {
  data_manager = new_data_manager(config().bundle_id, held_data);
  confine_network(data_manager, hold_proxy_port());
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), serve_asset,
                                         const_cast<AssetTable*>(&context().assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  connect_download_handler(web_context_);
}

std::uint16_t GtkWebkitApp::hold_proxy_port() {
  auto held = os::hold_loopback_port();
  if (!held) {
    trace("proxy port not held");
    return kFallbackProxyPort;
  }
  proxy_port_ = std::move(held->socket);
  return held->port;
}

// The view with the bridge: its message channel and the script that
// defines the page's object, in our own page's main frame only.
Status GtkWebkitApp::create_view() {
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

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                      "user-content-manager", content, nullptr));
  g_object_unref(content);
  return {};
}

void GtkWebkitApp::apply_settings() {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (!config().window.file_drop) gtk_drag_dest_unset(GTK_WIDGET(view));
}

void GtkWebkitApp::connect_view_signals() {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), this);
  connect_file_chooser(view);
  connect_script_dialogs(view, config().product_name);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), this);
}

void GtkWebkitApp::load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  static_cast<GtkWebkitApp*>(data)->page_loaded(uri ? uri : "");
}

void GtkWebkitApp::create_window() {
  const WindowConfig& wc = config().window;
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
  set_icon(window);
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
  g_signal_connect(gtk_window, "destroy", G_CALLBACK(window_destroyed), this);
  // Keys go to the page from the start, without a click first.
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

void GtkWebkitApp::set_icon(GtkWindow* window) {
  const std::string& name = config().window.icon;
  auto icon = context().assets.find(name);
  if (!icon || name.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->data()),
                                      icon->size(), nullptr);
  read = gdk_pixbuf_loader_close(loader, nullptr) && read;
  if (read) gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
  g_object_unref(loader);
}

void GtkWebkitApp::window_destroyed(GtkWidget*, gpointer data) {
  auto* app = static_cast<GtkWebkitApp*>(data);
  app->gtk_window = nullptr;
  app->view = nullptr;
  app->quit(0);
}

// The window on screen; the core loads the page once the set-up step lets it.
void GtkWebkitApp::show_window() {
  if (config().window.visible) gtk_widget_show_all(gtk_window);
}

Status GtkWebkitApp::open_window_impl() {
  create_web_context();
  if (Status made = create_view(); !made) return made;
  apply_settings();
  connect_view_signals();
  create_window();
  show_window();
  return {};
}

}  // namespace

std::unique_ptr<App> create_app(Context context) {
  return std::make_unique<GtkWebkitApp>(std::move(context));
}

}  // namespace helmwise::desktop
