/*
 * Copies a compiled GLib resource bundle into memory and answers URIs of the page's own scheme
 * from it. load_assets walks the bundle and fills an AssetTable; serve then turns a URI into a
 * name, looks it up and builds the reply. The bodies from serve and find are views into the table,
 * so the table must outlive them and an entry must not be replaced while its view is in use.
 */
#include "desktop/assets.h"

#include <gio/gio.h>

#include <array>

#include "common/url.h"

namespace helmwise::desktop {
namespace {

constexpr std::string_view kNotFound = "Not Found";

}  // namespace

bool is_app_uri(std::string_view uri) { return uri.substr(0, kAppOrigin.size()) == kAppOrigin; }

std::optional<std::string> asset_name_of(std::string_view uri) {
  if (!is_app_uri(uri)) return std::nullopt;
  std::string_view rest = uri.substr(kAppOrigin.size());
  // The page asks for its script and style sheet with "?v=<version>".
  rest = rest.substr(0, rest.find_first_of("?#"));
  return percent_decode(rest);
}

std::string mime_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The length test comes first so that the subtraction cannot wrap below zero. The match is
    // case-sensitive: "logo.PNG" falls through to the octet-stream type.
    if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

void AssetTable::add(std::string name, std::string bytes) {
  files_.insert_or_assign(std::move(name), std::move(bytes));
}

bool AssetTable::contains(std::string_view name) const { return files_.find(name) != files_.end(); }

std::optional<std::string_view> AssetTable::find(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return std::string_view(it->second);
}

AssetResponse AssetTable::serve(std::string_view uri) const {
  AssetResponse response;
  // Set before the lookup, so a 404 carries the policy too.
  response.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  auto name = asset_name_of(uri);
  // A URI of another origin has no name and ends as a plain 404, like an unknown file.
  auto it = name ? files_.find(*name) : files_.end();
  if (it == files_.end()) {
    response.status = 404;
    response.mime = "text/plain; charset=utf-8";
    response.body = kNotFound;
    return response;
  }
  response.status = 200;
  response.mime = mime_type_for(it->first);
  response.body = it->second;
  return response;
}

namespace {

// Walks one folder and calls itself for each child whose name ends in "/". `root` stays the same
// at every depth, so names come out relative to it: root "/ui/" and path "/ui/assets/x.png" give
// "assets/x.png".
Status add_folder(GResource* resource, const std::string& root, const std::string& folder,
                  AssetTable& table) {
  GError* error = nullptr;
  char** children =
      g_resource_enumerate_children(resource, folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!children) {
    std::string text = error ? error->message : "no such folder";
    g_clear_error(&error);
    return failure("embedded front end unreadable: " + text);
  }
  Status status;
  for (char** child = children; *child && status.ok(); ++child) {
    std::string path = folder + *child;
    if (path.back() == '/') {
      status = add_folder(resource, root, path, table);
      continue;
    }
    GBytes* bytes =
        g_resource_lookup_data(resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (!bytes) {
      status = failure("embedded front end unreadable: " + std::string(error->message));
      g_clear_error(&error);
      break;
    }
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // GLib may return null data for an empty file, hence the "" fallback. The string is a copy, so
    // the bytes can be released right after.
    table.add(path.substr(root.size()), std::string(data ? data : "", size));
    g_bytes_unref(bytes);
  }
  g_strfreev(children);
  return status;
}

}  // namespace

Result<AssetTable> load_assets(GResource* resource, std::string_view prefix) {
  if (!resource) return failure("embedded front end missing");
  AssetTable table;
  std::string root(prefix);
  Status status = add_folder(resource, root, root, table);
  if (!status) return std::move(status).take_failure();
  return table;
}

}  // namespace helmwise::desktop
