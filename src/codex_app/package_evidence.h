#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "contracts/guidance.h"
#include "os/result.h"

namespace helmwise {

// What the package-evidence script prints: twelve texts.
struct WindowsPackageEvidence {
  std::string name;
  std::string publisher;
  std::string publisherId;
  std::string packageFamilyName;
  std::string version;
  std::string status;
  std::string signatureKind;
  std::string architecture;
  std::string appId;
  std::string executable;
  std::string executablePath;
  std::string manifestError;
};

// The judged record of the installed Codex package.
struct OfficialAppEvidence {
  std::string state;   // "installed", "needs_repair", "not_installed"
  std::string source;  // "microsoft-store", "unknown-package", "not-detected", "codex-cli"
  std::string name = "Codex";
  std::string detail;
  std::optional<std::string> version;
  std::optional<std::string> packageFamilyName;
  std::optional<std::string> appId;
  std::optional<std::string> executablePath;
  bool installed = false;
  bool trusted = false;

  bool operator==(const OfficialAppEvidence&) const = default;
};

// The program, its arguments before the script, and the time-out of the
// evidence run.
inline constexpr const char* kPowershellProgram = "powershell.exe";
inline constexpr unsigned kPackageEvidenceTimeoutSeconds = 12;

// Without powershell.exe there is no package store: Codex is then the Codex
// CLI, and every branch for it keys on this, never on the build's system.
inline constexpr const char* kCodexCliSource = "codex-cli";
bool on_codex_cli_road();

// The script that prints the evidence of the newest installed package as one
// line of compact JSON, or nothing when there is none. Starts with a newline.
extern const char* const kPackageEvidenceScript;

// Reads the script's JSON: the first eleven keys required, `manifestError`
// optional, other keys ignored, a known key given twice refused. The failure
// is the JSON reader's message.
Result<WindowsPackageEvidence> read_windows_package_evidence(std::string_view text);

// The record of a machine without the package.
OfficialAppEvidence not_installed_evidence();

// Judges the evidence in the eight checks. Looks at the file system once:
// `executablePath` must name an existing regular file.
OfficialAppEvidence judge_package_evidence(const WindowsPackageEvidence& evidence);

// What the look at the `codex` found on PATH saw.
struct CodexCliProbe {
  std::string entry;     // the PATH entry as found
  std::string resolved;  // the file its links lead to; empty when they lead nowhere
  bool regular_executable = false;
  bool writable_by_others = false;  // group or others may write it
  // The standard output of a version run that exited 0 in time; nothing
  // when it failed, hung, or was not run (the file failed a check).
  std::optional<std::string> output;
};

// The version in "codex-cli X.Y.Z" (first line; a newline and further words
// after the version are tolerated); nothing when the text is not that.
std::optional<std::string> parse_codex_cli_version(std::string_view text);

// Judges one probe: "installed" with source "codex-cli", or "needs_repair"
// with the reasons.
OfficialAppEvidence judge_codex_cli(const CodexCliProbe& probe);

// Looks for `codex` on PATH (the first entry that is not a folder), resolves
// its links, checks the file and, only when it passes, runs `codex --version`
// (stdin on /dev/null, both pipes read, killed after the evidence time-out).
// Nothing when PATH has no `codex`.
std::optional<CodexCliProbe> probe_codex_cli();

// A fresh judgement of the installed package (one PowerShell run, never
// cached). Without PowerShell (the Codex CLI road) it judges the `codex` on
// PATH; none is "not_installed" with source "codex-cli" and, as its
// detail, how to install the CLI (kCodexCliInstallGuidance).
Result<OfficialAppEvidence> detect_official_codex();

// The record as JSON, keys in field order, absent optionals as null.
json::Value to_json_value(const OfficialAppEvidence& evidence);

}  // namespace helmwise
