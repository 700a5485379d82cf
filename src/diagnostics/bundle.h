#pragma once

// The diagnostics bundle a user hands to support: a redacted status
// snapshot, the recent progress lines, a manifest and a checksum list in one
// ZIP archive, saved into the Downloads folder and returned in Base64.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "contracts/requests.h"
#include "diagnostics/readiness.h"
#include "os/result.h"
#include "transactions/records.h"

namespace helmwise {

struct InstallPermissions {
  bool configParentExists = false;
  bool configParentReadOnly = false;
  bool installRootExists = false;
  bool installRootReadOnly = false;
  bool operator==(const InstallPermissions&) const = default;
};

// The answer of export_diagnostics.
struct DiagnosticExportResult {
  std::string fileName;
  std::string contentBase64;
  std::uint64_t byteLength = 0;
  std::string sha256;
  std::string supportId;
  std::string savedPath;  // empty until the save succeeds
  bool operator==(const DiagnosticExportResult&) const = default;
};

json::Value to_json_value(const DiagnosticExportResult& result);

// The four files, in the order the archive holds them.
struct DiagnosticBundleFiles {
  std::string manifest;
  std::string status;
  std::string recentLog;
  std::string checksums;
};

// Status, permissions, transaction and time gathered afresh, the bundle
// built and saved into `downloads_dir`.
Result<DiagnosticExportResult> export_diagnostic_bundle(const DiagnosticExportRequest& request,
                                                        const std::filesystem::path& downloads_dir);

// Pure apart from the recent-log snapshot, the process environment (names
// only) and a new support id when the request has no usable one.
Result<DiagnosticExportResult> build_diagnostic_bundle(
    const SystemOverview& overview, const std::optional<TransactionSummary>& last_transaction,
    const InstallPermissions& permissions, const DiagnosticExportRequest& request,
    std::string_view version, std::string_view exported_at);

// manifest.json for the two files it lists, refused like them when the secret
// scan finds anything: it repeats the system's own texts (platform,
// architecture) beside the digests.
Result<std::string> diagnostic_manifest(const SystemOverview& overview, std::string_view support_id,
                                        std::string_view version, std::string_view exported_at,
                                        std::string_view status, std::string_view recent_log);

// Existence and read-only bit of the folder holding config.toml and of the
// state folder. Never fails.
InstallPermissions check_install_permissions(const std::filesystem::path& codex_config_path,
                                             const std::filesystem::path& state_dir);

// Deflate, 1980-01-01 00:00:00, Unix mode 0600, no encryption.
Result<std::string> zip_diagnostic_bundle(const DiagnosticBundleFiles& files);

// Checks the Base64 content against length and digest, writes it atomically
// as `fileName` in `downloads_dir`, reads it back and checks again; fills
// `savedPath`. First removes the temp files that an earlier save cut short
// by a kill left there (bundle names only).
Status save_diagnostic_bundle(DiagnosticExportResult& result,
                              const std::filesystem::path& downloads_dir);

}  // namespace helmwise
