#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/error_contract.h"
#include "contracts/guidance.h"
#include "ipc/event_sink.h"
#include "updater/update_receipt.h"
#include "updater/updater_state.h"

namespace helmwise {

// Every change of the update status is one short operation under the state
// lock; each returns a copy, which the command sends and answers with outside
// the lock. No operation does I/O under the lock.

inline constexpr std::string_view kUpdateStatusEvent = "helmwise-update-status";

// The stage labels of the updater's error contracts.
inline constexpr std::string_view kUpdateCheckOp = "update_check";
inline constexpr std::string_view kUpdateDownloadOp = "update_download";
inline constexpr std::string_view kUpdateInstallOp = "update_install";
inline constexpr std::string_view kUpdateHealthOp = "update_health";

// The contract an updater command rejects with: the given code (never
// classified from the text), its guidance row, a new support id and the
// redacted message as detail.
ErrorContract update_error(std::string_view op, ErrorCode code, std::string_view message);

template <class T>
using UpdateResult = Expected<T, ErrorContract>;

// ---- Refusing operations ---------------------------------------------------

// Refused when the lock is poisoned or an update operation runs; clears the
// last check's update and package and moves to "checking".
UpdateResult<UpdateStatus> begin_update_check(const HelmwiseUpdaterState& state);

struct UpdateDownloadStart {
  UpdateRecord update;  // a copy; the state keeps its own
  UpdateStatus status;
};
// Refused when poisoned, busy, or nothing was checked; moves to "downloading".
UpdateResult<UpdateDownloadStart> begin_update_download(const HelmwiseUpdaterState& state);

struct UpdateInstallStart {
  UpdateRecord update;
  std::string package;
  UpdateStatus status;
};
// Refused when poisoned, nothing was checked, or nothing was downloaded;
// takes the update and the package out of the state and moves to
// "installing".
UpdateResult<UpdateInstallStart> begin_update_install(const HelmwiseUpdaterState& state);

// ---- Recording operations (never refuse) ----------------------------------

UpdateStatus finish_update_check(const HelmwiseUpdaterState& state,
                                 std::optional<UpdateRecord> update);
UpdateStatus finish_update_download(const HelmwiseUpdaterState& state, std::string package);
// Puts back what begin_update_install took, so the installation can be
// retried at once.
UpdateStatus fail_update_install(const HelmwiseUpdaterState& state, UpdateRecord update,
                                 std::string package, ErrorCode code, std::string message);
UpdateStatus mark_restart_required(const HelmwiseUpdaterState& state);
UpdateStatus store_last_update(const HelmwiseUpdaterState& state, const UpdateReceiptV1& receipt);
UpdateStatus record_update_failure(const HelmwiseUpdaterState& state, ErrorCode code,
                                   std::string message);
UpdateStatus snapshot_update_status(const HelmwiseUpdaterState& state);

// Counts a received chunk; a status copy only when the whole percent changed
// (or became known or unknown), so a download sends at most about a hundred.
std::optional<UpdateStatus> record_download_progress(const HelmwiseUpdaterState& state,
                                                     std::uint64_t chunk_length,
                                                     std::optional<std::uint64_t> content_length);

// The first 4000 characters of release notes, with "…" when there were more.
std::string cut_release_notes(std::string_view notes);

// Sends the status as "helmwise-update-status"; a failure to send is ignored.
void emit_update_status(ipc::EventSink& sink, const UpdateStatus& status);

}  // namespace helmwise
