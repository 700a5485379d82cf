/*
 * Answers the page's file picker with a native GTK dialog for images. run_file_chooser shows the
 * dialog and returns without waiting; chooser_answered runs later and either hands the chosen
 * paths to WebKit or cancels the request. The request and the dialog stay alive between the two
 * and are released in chooser_answered.
 */
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gtk_handlers.h"

namespace helmwise::desktop {
namespace {

constexpr const char* kImageFilterName = "PNG, JPEG, WebP";
// Keep these in lower case: is_image_file lowers the path before it compares, so "A.JPG" matches
// ".jpg".
constexpr std::string_view kImageExtensions[] = {".png", ".jpg", ".jpeg", ".webp"};

bool is_image_file(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  for (std::string_view ext : kImageExtensions) {
    if (lower.size() > ext.size() && lower.substr(lower.size() - ext.size()) == ext) return true;
  }
  return false;
}

GtkFileFilter* image_filter() {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, kImageFilterName);
  for (const char* type : {"image/png", "image/jpeg", "image/webp"}) {
    gtk_file_filter_add_mime_type(filter, type);
  }
  // Patterns are case-sensitive, so both spellings are listed. A file is shown when it fits either
  // a type or a pattern.
  for (const char* pattern :
       {"*.png", "*.jpg", "*.jpeg", "*.webp", "*.PNG", "*.JPG", "*.JPEG", "*.WEBP"}) {
    gtk_file_filter_add_pattern(filter, pattern);
  }
  return filter;
}

// The chosen files, or an empty list when any of them is not an image.
std::vector<std::string> chosen_images(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  bool ok = true;
  // The list and its strings belong to us. The loop runs on after a wrong name so that every
  // string is freed.
  GSList* chosen = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = chosen; it; it = it->next) {
    auto* name = static_cast<char*>(it->data);
    // A typed name gets past the filter; the page is given images only.
    if (!is_image_file(name)) ok = false;
    paths.emplace_back(name);
    g_free(name);
  }
  g_slist_free(chosen);
  // All or nothing: "a.png" with "b.txt" gives an empty list, which cancels the request.
  if (!ok) paths.clear();
  return paths;
}

void chooser_answered(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<WebKitFileChooserRequest*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_images(GTK_FILE_CHOOSER(dialog));
  if (!paths.empty()) {
    std::vector<const char*> list;
    list.reserve(paths.size() + 1);
    // These pointers borrow from `paths`, which must stay unchanged until the call below; WebKit
    // finds the end by the null.
    for (const auto& p : paths) list.push_back(p.c_str());
    list.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, list.data());
  } else {
    webkit_file_chooser_request_cancel(request);
  }
  g_object_unref(request);
  g_object_unref(dialog);
}

gboolean run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // Outside a window, get_toplevel returns a widget that is no window, so the dialog then has no
  // parent.
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files,
                                       webkit_file_chooser_request_get_select_multiple(request));
  gtk_file_chooser_add_filter(files, image_filter());
  // Our own reference keeps the request alive after this handler returns; chooser_answered drops
  // it.
  g_object_ref(request);
  g_signal_connect(chooser, "response", G_CALLBACK(chooser_answered), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return TRUE;
}

}  // namespace

void connect_file_chooser(WebKitWebView* view) {
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(run_file_chooser), nullptr);
}

}  // namespace helmwise::desktop
