#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ipc/event_sink.h"
#include "updater/update_check.h"
#include "updater/update_operations.h"

namespace helmwise {

// The largest package accepted: exactly this many bytes pass, one more is
// refused.
inline constexpr std::uint64_t kUpdatePackageLimit = 268435456;

// Without a byte for this long, a running download fails; so it does when
// it moves fewer than the client's low-speed bytes (1,024) in that long.
inline constexpr std::chrono::seconds kUpdateDownloadStall{60};

// The package download's client: the updater's, with kUpdateDownloadStall
// of silence allowed.
HttpClient update_download_client(const UpdateNetwork& network);

// The expected size from a Content-Length value: visible ASCII that reads as
// an unsigned 64-bit decimal (an optional "+", then digits, no overflow);
// anything else is unknown.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Fetches the package of the last checked update, sends whole-percent
// progress as "helmwise-update-status" and verifies its signature with the
// configured key over the whole body. A body that runs past the limit stops
// the transfer at once and is refused, naming the bytes received, without a
// signature check; at most the limit is ever kept. Resolves with the
// "ready_to_install" status; rejects with stage "update_download":
// UPDATE_STATE_UNAVAILABLE / UPDATE_BUSY / UPDATE_NOT_AVAILABLE (no event),
// UPDATE_SIGNATURE_INVALID or UPDATE_DOWNLOAD_FAILED (after the failed
// status was sent).
UpdateResult<UpdateStatus> download_helmwise_update(const HelmwiseUpdaterState& state,
                                                    ipc::EventSink& sink,
                                                    const UpdateNetwork& network = {});

}  // namespace helmwise
