#pragma once

// The GTK/WebKit backend's handlers that stand on their own: downloads from
// the page, the page's file picker and its script dialogs.

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace helmwise::desktop {

// Saves every download of `context` into the Downloads folder under the
// page's file name, never over an existing file (gtk_downloads.cpp).
void connect_download_handler(WebKitWebContext* context);

// Answers the page's file picker with images only (gtk_file_chooser.cpp).
void connect_file_chooser(WebKitWebView* view);

// Shows the page's alert and confirm boxes as the program's own dialog,
// titled `title` and modal to the window (gtk_script_dialog.cpp).
void connect_script_dialogs(WebKitWebView* view, const std::string& title);

}  // namespace helmwise::desktop
