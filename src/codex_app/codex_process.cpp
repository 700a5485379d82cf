/*
 * Starts Codex and stops it, as a Windows package or as a command-line program. The source named
 * in the evidence picks the road: a CLI record is started in a terminal and needs no stopping,
 * while a package is opened through Explorer and stopped by a PowerShell script. Starting and
 * script runs share one recursive lock, which nested calls on the same thread can take again.
 */
#include "codex_app/codex_process.h"

#include <string_view>

#include "codex_app/failure_texts.h"
#include "common/powershell.h"
#include "contracts/guidance.h"
#include "os/fs.h"
#include "os/process.h"

namespace helmwise {
namespace {

// A terminal and its flag for running a program given as the arguments that
// follow. gnome-terminal's -e and xfce4-terminal's -e take one command line
// that they split themselves, so those two get the forms that take argv.
struct Terminal {
  std::string_view program;
  std::string_view run_flag;
};
// The order is the order of preference: the first program found on PATH is used.
constexpr Terminal kTerminals[] = {
    {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"},
    {"xfce4-terminal", "-x"},      {"xterm", "-e"},
};

}  // namespace

// The lock is created at the first call, which C++ makes thread-safe, so it is ready even for
// callers running during static initialization.
std::recursive_mutex& codex_launch_lock() {
  static std::recursive_mutex lock;
  return lock;
}

Status launch_official_codex() {
  // Taken before detection, so that no other sequence holding this lock can stop or start Codex
  // between the judgement and the launch.
  std::lock_guard guard(codex_launch_lock());
  auto evidence = detect_official_codex();
  if (!evidence) return std::move(evidence).take_failure();
  return start_codex_through_explorer(*evidence);
}

Status start_codex_through_explorer(const OfficialAppEvidence& evidence) {
  std::lock_guard guard(codex_launch_lock());
  // Must come before the package checks: a CLI record is started by its executablePath, and the
  // package names tested below are not needed for it.
  if (evidence.source == kCodexCliSource) return start_codex_in_terminal(evidence);
  if (!evidence.installed) return failure(kCodexNotDetected);
  if (!evidence.packageFamilyName) return failure(kNoPackageFamilyName);
  if (!evidence.appId) return failure(kNoAppId);
  // A family name Name_abc with the app id App gives shell:AppsFolder\Name_abc!App.
  const std::string target =
      "shell:AppsFolder\\" + *evidence.packageFamilyName + "!" + *evidence.appId;
  // Success means that Explorer was started, not that Codex has come up.
  auto started = os::spawn_detached(os::SpawnRequest{"explorer.exe", {target}});
  if (!started) return failure(kCodexStartFailed + started.error());
  return {};
}

Status start_codex_in_terminal(const OfficialAppEvidence& evidence) {
  std::lock_guard guard(codex_launch_lock());
  if (!evidence.installed) return failure(kCodexNotDetected);
  if (!evidence.executablePath) return failure(kNoExecutablePath);
  for (const Terminal& terminal : kTerminals) {
    const auto found = os::find_on_path(terminal.program);
    if (!found) continue;
    auto started = os::spawn_detached(
        os::SpawnRequest{found->string(),
                         {std::string(terminal.run_flag), *evidence.executablePath}},
        os::ProcessGroup::own);
    // A terminal that is found but fails to start ends the search; the later ones are not tried.
    if (!started) return failure(kCodexStartFailed + started.error());
    return {};
  }
  return failure(std::string(kNoTerminalText));
}

// The path lands inside a single-quoted PowerShell string, so it has to go through
// quote_powershell. Processes that show no ExecutablePath are skipped, and GetFullPath on both
// sides evens out different spellings of one path. When nothing matches, nothing is stopped; a
// match that cannot be stopped raises an error through -ErrorAction Stop.
std::string build_stop_codex_script(const std::string& executable_path) {
  return "$expected = '" + quote_powershell(executable_path) +
         "'; Get-CimInstance Win32_Process -Filter \"Name = 'ChatGPT.exe'\" -ErrorAction "
         "SilentlyContinue"
         " | Where-Object { $_.ExecutablePath -and ([IO.Path]::GetFullPath($_.ExecutablePath) -ieq "
         "[IO.Path]::GetFullPath($expected)) }"
         " | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction Stop }";
}

Status stop_codex_processes(const OfficialAppEvidence& evidence) {
  if (evidence.source == kCodexCliSource) return {};
  if (!evidence.executablePath) return failure(kNoExecutablePath);
  // Held while the script runs, so a launch on another thread waits until the stop has ended or
  // timed out.
  std::lock_guard guard(codex_launch_lock());
  auto run = run_powershell(kPowershellProgram,
                            {"-NoProfile", "-NonInteractive", "-Command",
                             build_stop_codex_script(*evidence.executablePath)},
                            kStopCodexTimeoutSeconds);
  if (!run) return std::move(run).take_failure();
  return {};
}

}  // namespace helmwise
