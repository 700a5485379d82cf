#pragma once

// The records of a configuration transaction and their files: the manifest
// in the transaction's snapshot folder, the marker of the open transaction
// and the summary of the last finished one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"

namespace helmwise {

inline constexpr const char* kActiveTransactionFile = "transaction.active.json";
inline constexpr const char* kLastTransactionFile = "transaction.last.json";
inline constexpr const char* kSnapshotsFolder = "snapshots";
inline constexpr const char* kManifestFile = "manifest.json";
inline constexpr std::uint8_t kTransactionSchemaVersion = 2;

enum class TransactionStatus {
  SnapshotCreated,  // "snapshot_created": backups and manifest exist, nothing written yet
  Writing,          // "writing": the caller has started to change the managed files
  Committed,        // "committed"
  RolledBack,       // "rolled_back": every managed file was put back
  RollbackFailed,   // "rollback_failed": the transaction stays open
};

std::string_view transaction_status_text(TransactionStatus status);
std::optional<TransactionStatus> parse_transaction_status(std::string_view text);

// One managed file as it was when the transaction opened. backupFile and
// sha256 are present exactly when the file existed.
struct SnapshotFile {
  std::string id;
  std::string targetPath;
  bool existed = false;
  std::optional<std::string> backupFile;
  std::optional<std::string> sha256;

  bool operator==(const SnapshotFile&) const = default;
};

struct TransactionManifest {
  std::uint8_t schemaVersion = kTransactionSchemaVersion;
  std::string transactionId;
  std::string operation;
  std::string createdAt;
  // Nanoseconds since 1970 in decimal; empty in manifests of older builds.
  std::string createdOrder;
  std::string appVersion;
  TransactionStatus status = TransactionStatus::SnapshotCreated;
  std::vector<SnapshotFile> files;
  std::optional<std::string> completedAt;
  std::optional<std::string> failure;

  bool operator==(const TransactionManifest&) const = default;
};

// The marker that a transaction is open.
struct ActiveTransaction {
  std::uint8_t schemaVersion = kTransactionSchemaVersion;
  std::string transactionId;
  std::string manifestPath;

  bool operator==(const ActiveTransaction&) const = default;
};

// The outcome of the last finished transaction.
struct TransactionSummary {
  std::uint8_t schemaVersion = kTransactionSchemaVersion;
  std::string transactionId;
  std::string operation;
  TransactionStatus status = TransactionStatus::Committed;
  std::string manifestPath;
  std::optional<std::string> completedAt;
  std::optional<std::string> failure;

  bool operator==(const TransactionSummary&) const = default;
};

// The file form: pretty JSON, keys in the record's order, absent optional
// values left out, no final newline (the savers add it).
std::string serialize_transaction_manifest(const TransactionManifest& manifest);

// Strict readers of the texts: required keys, exact types, no key twice,
// unknown keys ignored, nothing but white space after the object. The
// failure is the reader's own message.
Result<TransactionManifest> parse_transaction_manifest(std::string_view text);
Result<ActiveTransaction> parse_active_transaction(std::string_view text);
Result<TransactionSummary> parse_transaction_summary(std::string_view text);

// Replace the file atomically; every record file always holds its old or its
// new complete content.
Status save_transaction_manifest(const std::filesystem::path& path,
                                 const TransactionManifest& manifest);
Status save_active_transaction(const std::filesystem::path& path, const ActiveTransaction& marker);
Status save_transaction_summary(const std::filesystem::path& path,
                                const TransactionSummary& summary);

// The readers leave schemaVersion to their callers.
Result<TransactionManifest> load_transaction_manifest(const std::filesystem::path& path);
Result<ActiveTransaction> load_active_transaction(const std::filesystem::path& path);
Result<TransactionSummary> load_transaction_summary(const std::filesystem::path& path);

}  // namespace helmwise
