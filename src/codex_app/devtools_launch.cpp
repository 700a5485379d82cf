/*
 * Starts the packaged Codex app with its DevTools port open on the loopback address and returns
 * the new process id. The package names are checked and filled into a PowerShell template, whose
 * embedded C# activates the app through the Windows application activation interface and prints
 * the id. That output is then parsed strictly. Picking a port is a separate step:
 * launch_codex_with_debug_port uses the port it is given without probing it.
 */
#include "codex_app/devtools_launch.h"

#include <charconv>
#include <mutex>
#include <system_error>

#include "codex_app/codex_process.h"
#include "codex_app/failure_texts.h"
#include "common/powershell.h"
#include "common/utf8.h"
#include "os/loopback_port.h"

namespace helmwise {
namespace {

// Both must match the template's last line exactly. A placeholder that differs is not replaced and
// reaches the script as plain text.
constexpr std::string_view kAumidPlaceholder = "__AUMID__";
constexpr std::string_view kArgsPlaceholder = "__ARGS__";

// Quotes, spaces and "!" are left out, so a value made of these characters can neither end the
// quoted string in the script nor add a second separator to the joined app id.
bool is_identity_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

// The C# sits in a single-quoted here-string, where PowerShell expands nothing; its closing '@
// must stay at the start of a line. ThrowExceptionForHR turns a failed activation into an
// exception, and the Stop preference makes script errors end the run. The id returned by Launch
// has to remain the only output, because read_codex_process_id refuses additional text.
const char* const kDebugLaunchScript = R"ps(
$ErrorActionPreference = 'Stop'
Add-Type -TypeDefinition @'
using System;
using System.Runtime.InteropServices;

[ComImport, Guid("2e941141-7f97-4756-ba1d-9decde894a3d"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
public interface IApplicationActivationManager {
    [PreserveSig]
    int ActivateApplication([MarshalAs(UnmanagedType.LPWStr)] string appUserModelId, [MarshalAs(UnmanagedType.LPWStr)] string arguments, uint options, out uint processId);
}

[ComImport, Guid("45ba127d-10a8-46ea-8ab7-56ea9078943c")]
public class ApplicationActivationManager {
}

public static class HelmwiseLauncher {
    public static uint Launch(string appUserModelId, string arguments) {
        object manager = new ApplicationActivationManager();
        try {
            uint processId;
            int hr = ((IApplicationActivationManager)manager).ActivateApplication(appUserModelId, arguments, 0, out processId);
            Marshal.ThrowExceptionForHR(hr);
            return processId;
        } finally {
            if (Marshal.IsComObject(manager)) { Marshal.FinalReleaseComObject(manager); }
        }
    }
}
'@
[HelmwiseLauncher]::Launch('__AUMID__', '__ARGS__')
)ps";

// Tries the ports upwards with both ends included, and the lowest usable one wins. If `first` is
// above `last`, nothing is tried and the result is a failure.
Result<std::uint16_t> pick_debug_port_from(std::uint16_t first, std::uint16_t last,
                                           const std::function<bool(std::uint16_t)>& can_listen) {
  // The counter is wider than the port type on purpose: with `last` at 65535, a 16-bit counter
  // would wrap to 0 and the loop would never end.
  for (unsigned port = first; port <= last; ++port) {
    if (can_listen(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  return failure(kNoDebugPort);
}

Result<std::uint16_t> pick_debug_port() {
  return pick_debug_port_from(kFirstDebugPort, kLastDebugPort, os::loopback_port_can_listen);
}

// The length limit is inclusive and counts bytes, which equal characters here because only ASCII
// passes.
bool is_safe_package_identity(std::string_view value, std::size_t max_length) {
  if (value.empty() || value.size() > max_length) return false;
  for (char c : value) {
    if (!is_identity_char(c)) return false;
  }
  return true;
}

// The address switch binds the debugging endpoint to this machine, out of reach of others on the
// network. Both switches travel as one string, separated by a space.
std::string debug_launch_arguments(std::uint16_t port) {
  return "--remote-debugging-address=127.0.0.1 --remote-debugging-port=" + std::to_string(port);
}

std::string build_debug_launch_script(std::string_view app_user_model_id,
                                      std::string_view arguments) {
  // One pass over the template, so that a value is never searched for the
  // other placeholder.
  const std::string_view script = kDebugLaunchScript;
  std::string out;
  out.reserve(script.size() + app_user_model_id.size() + arguments.size());
  std::size_t at = 0;
  while (at < script.size()) {
    // Near the end of the template substr returns a shorter piece, which simply does not match, so
    // no separate length check is needed.
    if (script.substr(at, kAumidPlaceholder.size()) == kAumidPlaceholder) {
      out += quote_powershell(app_user_model_id);
      at += kAumidPlaceholder.size();
    } else if (script.substr(at, kArgsPlaceholder.size()) == kArgsPlaceholder) {
      out += quote_powershell(arguments);
      at += kArgsPlaceholder.size();
    } else {
      out += script[at++];
    }
  }
  return out;
}

// Accepts one decimal id with whitespace around it and an optional plus sign: "+1234" gives 1234.
// "0", "-5", "12 34" and 4294967296, which is one more than 32 bits hold, all give none.
std::optional<std::uint32_t> read_codex_process_id(std::string_view output) {
  output = trim_ascii(output);
  // std::from_chars does not accept a leading plus, so it is removed here.
  if (!output.empty() && output.front() == '+') output.remove_prefix(1);
  if (output.empty()) return std::nullopt;
  for (char c : output) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(output.data(), output.data() + output.size(), pid);
  if (ec != std::errc() || end != output.data() + output.size() || pid == 0) return std::nullopt;
  return pid;
}

Result<std::uint32_t> launch_codex_with_debug_port(const OfficialAppEvidence& evidence,
                                                   std::uint16_t port) {
  // The Codex CLI has no app window and no DevTools endpoint; the theme
  // application refuses this road before it gets here.
  if (evidence.source == kCodexCliSource) return failure(kThemeNeedsDesktopApp);
  if (!evidence.packageFamilyName) return failure(kNoPackageFamilyName);
  if (!evidence.appId) return failure(kNoAppId);
  // The two parts are checked before they are joined, because the "!" between them would itself
  // fail the check.
  if (!is_safe_package_identity(*evidence.packageFamilyName, kMaxPackageFamilyNameLength) ||
      !is_safe_package_identity(*evidence.appId, kMaxAppIdLength)) {
    return failure(kPackageIdentityUnsafe);
  }
  const std::string script = build_debug_launch_script(
      *evidence.packageFamilyName + "!" + *evidence.appId, debug_launch_arguments(port));
  // Taken only after the checks and the script text are done, then held for the whole run, so that
  // no stop or other launch under this lock overlaps the activation.
  std::lock_guard guard(codex_launch_lock());
  auto run =
      run_powershell(kPowershellProgram, {"-NoProfile", "-NonInteractive", "-Command", script},
                     kDebugLaunchTimeoutSeconds);
  if (!run) return std::move(run).take_failure();
  // A script that ends without error but prints no usable id still counts as a failure, since the
  // caller is promised a process id.
  const auto pid = read_codex_process_id(*run);
  if (!pid) return failure(kNoCodexProcessId);
  return *pid;
}

}  // namespace helmwise
