#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"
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
  std::string source;  // "microsoft-store", "unknown-package", "not-detected"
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

// A fresh judgement of the installed package (one PowerShell run, never
// cached). Where PowerShell itself is absent (every Linux machine) the answer
// is "not_installed".
Result<OfficialAppEvidence> detect_official_codex();

// The record as JSON, keys in field order, absent optionals as null.
json::Value to_json_value(const OfficialAppEvidence& evidence);

}  // namespace helmwise
