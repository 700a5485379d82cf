/* The bare WebKitGTK start-up the window benchmark measures Helmwise
 * against: a 940x720 window, a tiny page from a custom scheme whose inline
 * script posts one message through a script message handler, website data
 * kept under the user's data and cache folders as Helmwise keeps its own.
 * When the message arrives it writes "webkit-baseline: message received" to
 * standard error and exits; with --stay it keeps running until it is ended,
 * so that its web process can be measured. */

#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>baseline</title></head>"
    "<body><p>baseline</p><script>window.webkit.messageHandlers.bench.postMessage(\"ready\");"
    "</script></body></html>";

static gboolean stay = FALSE;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

static void received(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                     gpointer data) {
  (void)manager;
  (void)result;
  (void)data;
  fputs("webkit-baseline: message received\n", stderr);
  fflush(stderr);
  if (!stay) gtk_main_quit();
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--stay") == 0) stay = TRUE;
  }
  gtk_init(&argc, &argv);

  gchar* data_dir = g_build_filename(g_get_user_data_dir(), "webkit-baseline", NULL);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "webkit-baseline", NULL);
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, NULL);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  webkit_web_context_register_uri_scheme(context, "bench", serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(received), NULL);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, NULL));
  g_object_unref(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 940, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://page/index.html");
  gtk_widget_show_all(window);

  gtk_main();
  g_object_unref(context);
  g_object_unref(data_manager);
  return 0;
}
