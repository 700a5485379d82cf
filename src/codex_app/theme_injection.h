#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codex_app/devtools_session.h"
#include "codex_app/devtools_targets.h"
#include "codex_app/package_evidence.h"
#include "codex_app/theme_payload.h"
#include "os/result.h"

namespace helmwise {

// Time-out of the port-owner check, in seconds.
inline constexpr unsigned kPortOwnerCheckTimeoutSeconds = 10;

// PowerShell that prints "OK" only when exactly one process listens on
// 127.0.0.1 at the port and it is the expected executable (case ignored).
// Holes "__EXPECTED_PATH__" (quoted for a single-quoted string) and
// "__PORT__".
extern const char* const PORT_OWNER_CHECK_SCRIPT;
// The page expression that reports {pending, readyState, textLength}.
extern const char* const READINESS_PROBE_EXPRESSION;
// The whole page script, one expression that returns true once the style
// element is in the document and the theme attribute holds the key. Holes
// "__IMAGE_PART__", "__STYLE_TEXT__" and "__THEME_KEY__" (twice).
extern const char* const THEME_STYLE_SCRIPT;
// The image part with a picture; "__CUSTOM_IMAGE__" is its data URL.
extern const char* const THEME_IMAGE_SCRIPT;
// The image part without one: the previous picture is released.
extern const char* const THEME_CLEANUP_SCRIPT;

// The owner check for one executable path and port.
std::string build_port_owner_check_script(std::string_view executable_path, std::uint16_t port);

// The page script for one injection. The texts go in as JSON string
// literals, so no quote, backslash, line break or markup in them can change
// what the script does.
std::string build_theme_page_script(const ThemeInjection& injection);

// Whether a probe value reports the first-run setup screen, or a page that
// has loaded (document complete and more than 20 characters of text).
bool probe_value_is_pending(const nlohmann::json& value);
bool probe_value_is_ready(const nlohmann::json& value);

struct ThemeInjectionTiming {
  // Pause after a probe that found the page not ready yet.
  std::chrono::milliseconds probe_pause{300};
};

// Checks that Codex's executable owns the DevTools port, waits on every page
// until it has loaded (refusing while Codex shows its first-run setup), then
// places the theme into every page. Succeeds when at least one page
// confirms; otherwise the last page's failure. Blocks for a few seconds per
// page.
Status inject_theme(std::uint16_t port, const OfficialAppEvidence& evidence,
                    const ThemeInjection& injection, const std::vector<CdpTarget>& pages,
                    const ThemeInjectionTiming& timing = {});

}  // namespace helmwise
