#pragma once

// The GTK/WebKit backend's handlers that stand on their own: downloads from
// the page and the page's file picker.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace helmwise::desktop {

// Saves every download of `context` into the Downloads folder under the
// page's file name, never over an existing file (gtk_downloads.cpp).
void connect_download_handler(WebKitWebContext* context);

// Answers the page's file picker with images only (gtk_file_chooser.cpp).
void connect_file_chooser(WebKitWebView* view);

}  // namespace helmwise::desktop
