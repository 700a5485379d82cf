#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.h"
#include "os/result.h"
#include "updater/updater_state.h"

namespace helmwise {

// A semantic version (2.0.0): numeric core, optional pre-release
// identifiers; build metadata is read and ignored for ordering.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// <0, 0 or >0 by semantic-version precedence.
int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

// An RFC 3339 date-time written back in canonical form with its own offset
// ("T" and "Z" upper case, "+00:00" as "Z", a fraction without trailing
// zeros); none when the text is not one.
std::optional<std::string> canonical_rfc3339(std::string_view text);

// "404 Not Found"; a code without a canonical phrase gets "<unknown status code>".
std::string http_status_text(long status);

// The key of this build's entry in the feed's "platforms".
inline constexpr std::string_view kUpdateTarget = "windows-x86_64";

// Reads a release feed document. None when it offers no version strictly
// newer than `running_version`; otherwise the update, with `headers` as the
// request headers the download sends again. Fails with an English text.
Result<std::optional<UpdateRecord>> read_update_feed(std::string_view body,
                                                     std::string_view running_version,
                                                     const HttpHeaders& headers);

}  // namespace helmwise
