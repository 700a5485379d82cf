#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/result.h"

// GLib's own declaration, so that this header needs no GLib headers.
typedef struct _GResource GResource;  // NOLINT(bugprone-reserved-identifier)

namespace helmwise::desktop {

// The page is served on a scheme of its own; this is its one origin.
inline constexpr std::string_view kAppScheme = "helmwise";
inline constexpr std::string_view kAppOrigin = "helmwise://app/";

// Sent with every answer of the scheme: the page runs only its own files,
// and nothing it loads can reach the network.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'none'";

// True when the URI is a page of our own origin.
bool is_app_uri(std::string_view uri);

// The asset a URI of our origin names: the path after the origin,
// percent-decoded, without query or fragment. nullopt for any other URI.
std::optional<std::string> asset_name_of(std::string_view uri);

// The Content-Type for an asset name, by its extension.
std::string mime_type_for(std::string_view name);

struct AssetResponse {
  int status = 404;
  std::string mime;
  std::string_view body;  // points into the table (or a static text)
  std::vector<std::pair<std::string, std::string>> headers;
};

// The embedded front end: every file, decompressed once, by its name
// relative to the front end's folder ("index.html", "assets/x.png").
class AssetTable {
 public:
  void add(std::string name, std::string bytes);
  bool contains(std::string_view name) const;
  // The bytes of a file, or nullopt.
  std::optional<std::string_view> find(std::string_view name) const;
  std::size_t size() const { return files_.size(); }

  // The answer for a request URI: the file, or 404 for anything not in
  // the table.
  AssetResponse serve(std::string_view uri) const;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// Reads every file under `prefix` (a resource path ending in "/") of a
// compiled resource bundle.
Result<AssetTable> load_assets(GResource* resource, std::string_view prefix);

}  // namespace helmwise::desktop
