#pragma once

// Configuration transactions over the managed file set: opening with a
// byte-exact snapshot, commit, rollback and the restore from a manifest.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_paths.h"
#include "os/clock.h"
#include "os/result.h"
#include "transactions/records.h"

namespace helmwise {

// While one of these is held, a recovery run by this process (a status read,
// say) leaves the transaction of that id alone: it is still being worked on,
// not interrupted. Entered before the marker is written; left when the
// transaction is committed or rolled back, or when the handle is dropped.
class LiveRegistration {
 public:
  LiveRegistration() = default;
  explicit LiveRegistration(std::string transaction_id);
  LiveRegistration(LiveRegistration&& other) noexcept;
  LiveRegistration& operator=(LiveRegistration&& other) noexcept;
  LiveRegistration(const LiveRegistration&) = delete;
  LiveRegistration& operator=(const LiveRegistration&) = delete;
  ~LiveRegistration();

  void release();
  bool active() const { return active_; }

 private:
  std::string id_;
  bool active_ = false;
};

// True while a handle of this process holds the transaction id.
bool is_transaction_live(std::string_view transaction_id);

// The handle of an open transaction. Callers set manifest.status to
// "writing" and save it with save_transaction_manifest before they change
// the first managed file. Move-only: one handle per open transaction.
struct OpenTransaction {
  std::filesystem::path stateDir;
  std::filesystem::path manifestPath;
  TransactionManifest manifest;
  std::vector<ManagedFile> files;
  LiveRegistration live;
};

// Ids: non-empty, ASCII letters, digits, "_" and "-", no repetition.
Status validate_managed_file_set(const std::vector<ManagedFile>& files);

// Refuses while transaction.active.json exists; copies every managed file
// into snapshots/<id>, writes the manifest ("snapshot_created") and the
// marker. A failure after the snapshot folder was made removes it again.
// `clock` gives createdOrder.
Result<OpenTransaction> begin_transaction(const std::filesystem::path& state_dir,
                                          std::string_view transaction_id,
                                          std::string_view operation, std::string_view created_at,
                                          std::string_view app_version,
                                          const std::vector<ManagedFile>& files,
                                          const os::Clock& clock = os::system_clock_source());

// The inner step of begin_transaction (backups, manifest, marker, handle);
// it leaves removing the snapshot folder on failure to its caller.
Result<OpenTransaction> snapshot_managed_files(
    const std::vector<ManagedFile>& files, const std::filesystem::path& snapshot_dir,
    std::string_view transaction_id, std::string_view operation, std::string_view created_at,
    std::string_view app_version, const std::filesystem::path& marker_path,
    const std::filesystem::path& state_dir, const os::Clock& clock = os::system_clock_source());

// Both change the handle's manifest in place; the handle stays usable after
// a failure (a failed commit is followed by a rollback).
Status commit_transaction(OpenTransaction& open, std::string_view completed_at);
Status roll_back_transaction(OpenTransaction& open, std::string_view completed_at,
                             std::string_view failure_text);
// After a failed rollback: whether the managed files went back all the same
// and only the records could not be saved (a full disk, say). The marker
// then stays and the next recovery finishes them; the run failed for its own
// reason, not for the rollback.
inline bool rollback_restored_files(const OpenTransaction& open) {
  return open.manifest.status == TransactionStatus::RolledBack;
}

// Puts every managed file back as the manifest recorded it, each backup
// checked against its SHA-256 first; files that did not exist are deleted. A
// target that already holds the snapshot's bytes is left alone; a failed
// entry does not stop the others, and the first failure is answered.
Status restore_from_manifest(const std::filesystem::path& manifest_path,
                             const TransactionManifest& manifest,
                             const std::vector<ManagedFile>& files);

// Schema 2, one entry per managed file with the same id and path.
Status validate_manifest_against_files(const TransactionManifest& manifest,
                                       const std::vector<ManagedFile>& files);

TransactionSummary summarize_transaction(const std::filesystem::path& manifest_path,
                                         const TransactionManifest& manifest);
Status save_last_transaction(const std::filesystem::path& state_dir,
                             const std::filesystem::path& manifest_path,
                             const TransactionManifest& manifest);
// Succeeds when the marker is already gone.
Status clear_active_transaction(const std::filesystem::path& state_dir);

std::string cleanup_failed_error(const std::filesystem::path& path, std::string_view system_error);

}  // namespace helmwise
