/*
 * Moves the shared update status through its phases: check, download, install, and the failures
 * between them. The begin functions test their preconditions and change the state in one locked
 * step, answering a refusal with an error contract. The recording functions go through `record`,
 * which applies a change and copies the status under the same lock. The update and package held
 * beside the status decide what can be started next, so the flags and those two values have to
 * change together.
 */
#include "updater/update_operations.h"

#include <exception>
#include <limits>

#include "common/time_text.h"
#include "common/utf8.h"
#include "contracts/guidance.h"
#include "contracts/redaction.h"

namespace helmwise {
namespace {

constexpr std::size_t kMaxReleaseNoteChars = 4000;
constexpr std::string_view kStateUnavailable = "更新状态暂时不可用。";

ErrorContract lock_unavailable(std::string_view op) {
  return update_error(op, ErrorCode::UPDATE_STATE_UNAVAILABLE, "update state lock is unavailable");
}

ErrorContract busy(std::string_view op) {
  return update_error(op, ErrorCode::UPDATE_BUSY, "another update operation is running");
}

// A recording operation: `change` under the lock, then a copy; with a
// poisoned lock nothing changes and the unavailable status stands in.
template <class F>
UpdateStatus record(const HelmwiseUpdaterState& state, F&& change, std::string poisoned_text) {
  // The copy is taken under the same lock as the change, so it cannot mix in a later operation's
  // fields.
  auto copy = state.inner->with([&](UpdaterInner& inner) {
    change(inner);
    return inner.status;
  });
  if (!copy) return unavailable_update_status(std::move(poisoned_text));
  return std::move(*copy);
}

// Called when a new attempt starts and when a download finishes, so the reason of an earlier
// failure does not outlive it.
void clear_blockers(UpdateStatus& s) {
  s.blockerCode.reset();
  s.blockerMessage.reset();
}

// Compares with the room left instead of adding first, because an unsigned sum would wrap before
// it could be tested.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

// The test for zero guards the division; with a zero `a` the plain product is already right.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a != 0 && b > max / a ? max : a * b;
}

}  // namespace

// The texts for the user come from the guidance row of `code`; `message` reaches only the
// technical detail, after redaction. Each call draws a new support id, so two contracts for one
// failure do not share it.
ErrorContract update_error(std::string_view op, ErrorCode code, std::string_view message) {
  const ErrorGuidance& guidance = error_guidance(code);
  ErrorContract contract;
  contract.code = std::string(error_code_name(code));
  contract.stage = std::string(op);
  contract.title = std::string(guidance.title);
  contract.message = std::string(guidance.message);
  contract.recoverable = guidance.recoverable;
  contract.suggestedAction = std::string(guidance.suggestedAction);
  contract.supportId = new_support_id();
  contract.technical.detail = redact_sensitive_text(message);
  return contract;
}

UpdateResult<UpdateStatus> begin_update_check(const HelmwiseUpdaterState& state) {
  // Two kinds of refusal come back: an empty outer result means the lock was unavailable, an empty
  // inner optional means a busy phase. Both leave the state unchanged.
  auto admitted = state.inner->with([](UpdaterInner& inner) -> std::optional<UpdateStatus> {
    UpdateStatus& s = inner.status;
    if (is_busy_phase(s.phase)) return std::nullopt;
    // A new check also discards a package that was already downloaded. If the check then fails,
    // record_update_failure finds neither value and offers no download or install.
    inner.update.reset();
    inner.package.reset();
    s.phase = UpdatePhase::checking;
    s.availableVersion.reset();
    s.releaseNotes.reset();
    s.publishedAt.reset();
    s.downloadedBytes = 0;
    s.totalBytes.reset();
    s.progressPercent.reset();
    s.verification = UpdateVerification::not_started;
    s.canCheck = s.canDownload = s.canInstall = s.requiresRestart = false;
    clear_blockers(s);
    return s;
  });
  if (!admitted) return lock_unavailable(kUpdateCheckOp);
  if (!*admitted) return busy(kUpdateCheckOp);
  return std::move(**admitted);
}

UpdateResult<UpdateDownloadStart> begin_update_download(const HelmwiseUpdaterState& state) {
  enum class Refusal { none, busy, no_update };
  struct Outcome {
    Refusal refusal = Refusal::none;
    std::optional<UpdateDownloadStart> start;
  };
  // Both refusals are answered before the first change, so a refused download keeps the package
  // and status from before.
  auto outcome = state.inner->with([](UpdaterInner& inner) {
    UpdateStatus& s = inner.status;
    if (is_busy_phase(s.phase)) return Outcome{Refusal::busy, {}};
    if (!inner.update) return Outcome{Refusal::no_update, {}};
    inner.package.reset();
    s.downloadedBytes = 0;
    s.totalBytes.reset();
    // Zero here means a known percentage of nothing received, unlike the empty value, which means
    // the total is unknown.
    s.progressPercent = 0;
    s.verification = UpdateVerification::not_started;
    s.phase = UpdatePhase::downloading;
    s.canCheck = s.canDownload = s.canInstall = false;
    clear_blockers(s);
    // The state keeps its own update, which is what lets a failed download be started again
    // without a new check.
    return Outcome{Refusal::none, UpdateDownloadStart{*inner.update, s}};
  });
  if (!outcome) return lock_unavailable(kUpdateDownloadOp);
  switch (outcome->refusal) {
    case Refusal::busy:
      return busy(kUpdateDownloadOp);
    case Refusal::no_update:
      return update_error(kUpdateDownloadOp, ErrorCode::UPDATE_NOT_AVAILABLE,
                          "there is no checked update to download");
    case Refusal::none:
      break;
  }
  // `start` is filled exactly when the refusal is `none`, so the dereference holds after the
  // switch.
  return std::move(*outcome->start);
}

// The phase is not consulted here; keeping other update operations out rests on the gate the
// caller holds.
UpdateResult<UpdateInstallStart> begin_update_install(const HelmwiseUpdaterState& state) {
  enum class Refusal { none, no_update, no_package };
  struct Outcome {
    Refusal refusal = Refusal::none;
    std::optional<UpdateInstallStart> start;
  };
  auto outcome = state.inner->with([](UpdaterInner& inner) {
    if (!inner.update) return Outcome{Refusal::no_update, {}};
    // The update stays where it is: a download can still follow.
    if (!inner.package) return Outcome{Refusal::no_package, {}};
    UpdateStatus& s = inner.status;
    s.phase = UpdatePhase::installing;
    s.canCheck = s.canDownload = s.canInstall = false;
    clear_blockers(s);
    // The status is copied after the changes above, so the caller's copy already says
    // "installing".
    UpdateInstallStart start{std::move(*inner.update), std::move(*inner.package), s};
    // Moving out of an optional's value leaves the optional engaged. Without these resets a second
    // call would pass both tests above and hand out emptied values.
    inner.update.reset();
    inner.package.reset();
    return Outcome{Refusal::none, std::move(start)};
  });
  if (!outcome) return lock_unavailable(kUpdateInstallOp);
  switch (outcome->refusal) {
    case Refusal::no_update:
      return update_error(kUpdateInstallOp, ErrorCode::UPDATE_NOT_AVAILABLE,
                          "there is no checked update to install");
    case Refusal::no_package:
      return update_error(kUpdateInstallOp, ErrorCode::UPDATE_NOT_DOWNLOADED,
                          "the signed update has not been downloaded");
    case Refusal::none:
      break;
  }
  return std::move(*outcome->start);
}

UpdateStatus finish_update_check(const HelmwiseUpdaterState& state,
                                 std::optional<UpdateRecord> update) {
  // Read before the lock is taken, which keeps the locked step short.
  const std::string checked_at = now_rfc3339_or_epoch();
  return record(
      state,
      [&](UpdaterInner& inner) {
        UpdateStatus& s = inner.status;
        s.checkedAt = checked_at;
        s.canCheck = true;
        // `canDownload` needs no change here: begin_update_check has already set it to false.
        if (!update) {
          s.phase = UpdatePhase::up_to_date;
          inner.update.reset();
          return;
        }
        s.phase = UpdatePhase::available;
        s.availableVersion = update->version;
        s.releaseNotes.reset();
        if (update->notes) s.releaseNotes = cut_release_notes(*update->notes);
        s.publishedAt = update->published_at;
        s.canDownload = true;
        // Moved last, because the version, notes and date above are read from it.
        inner.update = std::move(update);
      },
      std::string(kStateUnavailable));
}

// Checks nothing itself: "verified" is recorded on the word of the caller, who must have verified
// the package first.
UpdateStatus finish_update_download(const HelmwiseUpdaterState& state, std::string package) {
  return record(
      state,
      [&](UpdaterInner& inner) {
        UpdateStatus& s = inner.status;
        s.phase = UpdatePhase::ready_to_install;
        // Both sizes are taken before the package is moved below. They replace the counts gathered
        // during the download, so the final figures match the bytes held.
        s.downloadedBytes = package.size();
        s.totalBytes = package.size();
        s.progressPercent = 100;
        s.verification = UpdateVerification::verified;
        s.canCheck = s.canDownload = s.canInstall = true;
        clear_blockers(s);
        inner.package = std::move(package);
      },
      std::string(kStateUnavailable));
}

UpdateStatus fail_update_install(const HelmwiseUpdaterState& state, UpdateRecord update,
                                 std::string package, ErrorCode code, std::string message) {
  // Copied up front because the change moves `message` away, while the text for a poisoned lock
  // has to be passed to `record` before the change runs.
  std::string poisoned_text = message;
  return record(
      state,
      [&](UpdaterInner& inner) {
        inner.update = std::move(update);
        inner.package = std::move(package);
        UpdateStatus& s = inner.status;
        s.phase = UpdatePhase::failed;
        // All three hold because the update and the package have just been put back.
        s.canCheck = s.canDownload = s.canInstall = true;
        s.blockerCode = std::string(error_code_name(code));
        s.blockerMessage = std::move(message);
      },
      std::move(poisoned_text));
}

// The text for a poisoned lock differs from the usual one: it still tells the user that the update
// is installed and a restart is needed.
UpdateStatus mark_restart_required(const HelmwiseUpdaterState& state) {
  return record(
      state,
      [](UpdaterInner& inner) {
        UpdateStatus& s = inner.status;
        s.phase = UpdatePhase::restart_required;
        s.canCheck = s.canDownload = s.canInstall = false;
        s.requiresRestart = true;
      },
      "更新已安装，需要重新启动Helmwise。");
}

// Touches only the last-update summary; phase and flags stay, so it can be called in the middle of
// an installation.
UpdateStatus store_last_update(const HelmwiseUpdaterState& state, const UpdateReceiptV1& receipt) {
  return record(
      state,
      [&](UpdaterInner& inner) { inner.status.lastUpdate = summarize_update_receipt(receipt); },
      std::string(kStateUnavailable));
}

UpdateStatus record_update_failure(const HelmwiseUpdaterState& state, ErrorCode code,
                                   std::string message) {
  std::string poisoned_text = message;
  return record(
      state,
      [&](UpdaterInner& inner) {
        UpdateStatus& s = inner.status;
        s.phase = UpdatePhase::failed;
        // The flags follow from what the state still holds. After a failed download the update is
        // there but the package is not, so downloading is offered and installing is not.
        s.canCheck = s.configured;
        s.canDownload = inner.update.has_value();
        s.canInstall = inner.package.has_value();
        // Other failures leave the verification result as it was, since they say nothing about the
        // signature.
        if (code == ErrorCode::UPDATE_SIGNATURE_INVALID)
          s.verification = UpdateVerification::failed;
        s.blockerCode = std::string(error_code_name(code));
        s.blockerMessage = std::move(message);
      },
      std::move(poisoned_text));
}

UpdateStatus snapshot_update_status(const HelmwiseUpdaterState& state) {
  return record(
      state, [](UpdaterInner&) {}, std::string(kStateUnavailable));
}

std::optional<UpdateStatus> record_download_progress(const HelmwiseUpdaterState& state,
                                                     std::uint64_t chunk_length,
                                                     std::optional<std::uint64_t> content_length) {
  // A poisoned lock also ends in an empty answer, so progress is dropped quietly and the download
  // is not interrupted.
  auto changed = state.inner->with([&](UpdaterInner& inner) -> std::optional<UpdateStatus> {
    UpdateStatus& s = inner.status;
    const std::optional<std::uint8_t> before = s.progressPercent;
    s.downloadedBytes = saturating_add(s.downloadedBytes, chunk_length);
    // Without a length for this chunk, a total learned from an earlier one stays in use.
    std::optional<std::uint64_t> total = s.totalBytes;
    if (content_length) {
      s.totalBytes = content_length;
      total = content_length;
    }
    if (total && *total > 0) {
      // With 455 of 1000 bytes this gives 45, as the division rounds down. 1200 of 1000 gives 120,
      // capped to 100 below, which also keeps the cast to 8 bits in range.
      const std::uint64_t percent = saturating_mul(s.downloadedBytes, 100) / *total;
      s.progressPercent = static_cast<std::uint8_t>(percent < 100 ? percent : 100);
    } else {
      s.progressPercent.reset();
    }
    // With no length known, the first chunk turns the initial 0 into empty and is reported; later
    // chunks go from empty to empty and are not.
    if (s.progressPercent == before) return std::nullopt;
    return s;
  });
  if (!changed) return std::nullopt;
  return std::move(*changed);
}

std::string cut_release_notes(std::string_view notes) {
  // Notes come from the feed; invalid bytes are shown as U+FFFD first so
  // that counting characters is well defined.
  const std::string valid = to_valid_utf8(notes);
  std::string cut(truncate_chars(valid, kMaxReleaseNoteChars));
  // The cut text is shorter in bytes only if characters were dropped. Exactly 4000 characters stay
  // as they are; 4001 become 4000 plus the mark.
  if (cut.size() < valid.size()) cut += "…";
  return cut;
}

void emit_update_status(ipc::EventSink& sink, const UpdateStatus& status) {
  try {
    sink.emit(std::string(kUpdateStatusEvent), to_json_value(status));
  } catch (const std::exception&) {
    // The command answers with the status anyway; the page reads it then.
  }
}

}  // namespace helmwise
