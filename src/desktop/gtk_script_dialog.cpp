#include <string>

#include "desktop/gtk_handlers.h"
#include "desktop/trace.h"

namespace helmwise::desktop {
namespace {

constexpr const char* kCancelLabel = "取消";
constexpr const char* kAcceptLabel = "确认";

// One box the page is waiting on; its answer goes back when the box is gone,
// however it went (a button, Escape, the window closed under it).
struct PendingDialog {
  WebKitScriptDialog* request;
  bool confirmed = false;
};

void dialog_answered(GtkDialog* box, gint response, gpointer data) {
  static_cast<PendingDialog*>(data)->confirmed = response == GTK_RESPONSE_OK;
  gtk_widget_destroy(GTK_WIDGET(box));
}

void dialog_gone(GtkWidget*, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(pending->request) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(pending->request, pending->confirmed);
  }
  webkit_script_dialog_close(pending->request);
  webkit_script_dialog_unref(pending->request);
  delete pending;
}

// What the box shows once it is on screen, read back from its own widgets.
void trace_shown(GtkWidget* box, gpointer) {
  if (!trace_enabled()) return;
  std::string line = "script dialog shown: title=";
  line += gtk_window_get_title(GTK_WINDOW(box));
  line += " modal=";
  line += gtk_window_get_modal(GTK_WINDOW(box)) ? "yes" : "no";
  line += " buttons=";
  GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(accept)));
  for (GList* it = buttons; it; it = it->next) {
    if (it != buttons) line += ",";
    if (GTK_IS_BUTTON(it->data)) line += gtk_button_get_label(GTK_BUTTON(it->data));
  }
  g_list_free(buttons);
  trace(line);
}

// window.alert and window.confirm as the program's own box, modal to its
// window and titled with the product's name; WebKit's own would be titled
// with the page's address and speak English. Other kinds keep WebKit's.
gboolean show_script_dialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer data) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(request));
  gtk_window_set_title(GTK_WINDOW(box), static_cast<const char*>(data));
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(box), kCancelLabel, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), kAcceptLabel, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);

  auto* pending = new PendingDialog{webkit_script_dialog_ref(request)};
  g_signal_connect(box, "response", G_CALLBACK(dialog_answered), pending);
  g_signal_connect(box, "destroy", G_CALLBACK(dialog_gone), pending);
  g_signal_connect(box, "map", G_CALLBACK(trace_shown), nullptr);
  gtk_window_present(GTK_WINDOW(box));
  return TRUE;
}

}  // namespace

void connect_script_dialogs(WebKitWebView* view, const std::string& title) {
  g_signal_connect_data(
      view, "script-dialog", G_CALLBACK(show_script_dialog), g_strdup(title.c_str()),
      [](gpointer data, GClosure*) { g_free(data); }, static_cast<GConnectFlags>(0));
}

}  // namespace helmwise::desktop
