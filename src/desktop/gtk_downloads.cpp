/*
 * Steers WebKit's downloads into the user's downloads folder. Each download that starts on the
 * context gets handlers for its destination, its end and its failure. decide_destination reserves
 * a name with an empty file, which WebKit then writes over, and download_failed removes that file
 * if it is still empty.
 */
#include <filesystem>
#include <string>

#include "desktop/downloads.h"
#include "desktop/gtk_handlers.h"
#include "desktop/trace.h"
#include "os/folder_listing.h"
#include "os/fs.h"

namespace helmwise::desktop {
namespace {

gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto folder = os::downloads_dir();
  // A folder we make is the user's alone, as every folder of ours is.
  if (folder) (void)os::create_private_folders(*folder);
  // WebKit may have no name to suggest; the empty text then becomes "download".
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

void download_finished(WebKitDownload* download, gpointer) {
  const char* dest = webkit_download_get_destination(download);
  std::string name = dest ? std::filesystem::path(dest).filename().string() : std::string();
  trace("download saved " + name);
}

void download_failed(WebKitDownload* download, GError*, gpointer) {
  // Leave no empty placeholder behind.
  if (const char* dest = webkit_download_get_destination(download)) {
    auto info = os::entry_info(dest, true);
    // The lookup can fail or find no entry, so both are tested first. Only an empty regular file
    // is removed; one that already holds data stays.
    if (info && *info && (*info)->kind == os::EntryKind::regular_file && (*info)->size == 0) {
      (void)os::remove_entry(dest);
    }
  }
  trace("download failed");
}

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Connected as the download starts, before WebKit asks where to put it.
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(download_finished), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(download_failed), nullptr);
}

}  // namespace

void connect_download_handler(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(download_started), nullptr);
}

}  // namespace helmwise::desktop
