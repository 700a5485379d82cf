#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "codex_app/package_evidence.h"
#include "os/result.h"

namespace helmwise {

// The loopback ports a themed relaunch may give Codex's DevTools endpoint,
// tried in ascending order.
inline constexpr std::uint16_t kFirstDebugPort = 9335;
inline constexpr std::uint16_t kLastDebugPort = 9345;
// Time-out of the activation script, in seconds.
inline constexpr unsigned kDebugLaunchTimeoutSeconds = 20;

// The first port of the range that can be listened on at 127.0.0.1 at this
// moment. Nothing holds the port afterwards.
Result<std::uint16_t> pick_debug_port();
// The same over `can_listen`, for any range (first <= last).
Result<std::uint16_t> pick_debug_port_from(std::uint16_t first, std::uint16_t last,
                                           const std::function<bool(std::uint16_t)>& can_listen);

// The package identity is put into the activation script unquoted, so it
// must be 1..`max_length` bytes of ASCII letters, digits, "-", "." and "_".
inline constexpr std::size_t kMaxPackageFamilyNameLength = 128;
inline constexpr std::size_t kMaxAppIdLength = 64;
bool is_safe_package_identity(std::string_view value, std::size_t max_length);

// The activation arguments that open the DevTools endpoint on 127.0.0.1.
std::string debug_launch_arguments(std::uint16_t port);

// The activation script with its two placeholders "__AUMID__" and
// "__ARGS__"; it prints the process id that Windows reports.
extern const char* const kDebugLaunchScript;
// The script for one application user model id and argument text. Both go
// into single-quoted strings, quoted for PowerShell (a checked identity
// and the debugging arguments hold no quote, so they appear unchanged).
std::string build_debug_launch_script(std::string_view app_user_model_id,
                                      std::string_view arguments);

// The script's output as a process id: trimmed, an optional "+", decimal
// digits, within 32 bits and not 0.
std::optional<std::uint32_t> read_codex_process_id(std::string_view output);

// Starts the packaged Codex through Windows' application activation with
// the DevTools endpoint on 127.0.0.1:`port` and returns the process id that
// Windows reports. Does not wait for the window or the endpoint. Runs under
// `codex_launch_lock`. A "codex-cli" record has no desktop app: refused
// without running anything.
Result<std::uint32_t> launch_codex_with_debug_port(const OfficialAppEvidence& evidence,
                                                   std::uint16_t port);

}  // namespace helmwise
