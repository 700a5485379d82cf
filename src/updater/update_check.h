#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/http.h"
#include "ipc/event_sink.h"
#include "updater/update_operations.h"

namespace helmwise {

// How the updater reaches the network. Production uses the defaults; tests
// hand their own certificate authority over here, never through the
// environment.
struct UpdateNetwork {
  std::optional<std::string> ca_pem;
};

// The whole feed request, connection included, must finish within this.
inline constexpr std::chrono::seconds kUpdateCheckTimeout{15};

// The updater's own client: the proxy variables, https-only redirects, the
// update agent's name, 15 s to connect and `read_timeout` of silence.
HttpClient update_http_client(const UpdateNetwork& network, std::chrono::milliseconds read_timeout);

// Asks the release feed whether a newer Helmwise exists. Resolves with the
// status of the finished check (up to date, or available with the update
// kept for the download); every change is sent as "helmwise-update-status".
// Rejects with stage "update_check": UPDATE_NOT_CONFIGURED (no event),
// UPDATE_BUSY / UPDATE_STATE_UNAVAILABLE (no event), UPDATE_CHECK_FAILED
// (after the failed status was sent).
UpdateResult<UpdateStatus> check_for_helmwise_update(const HelmwiseUpdaterState& state,
                                                     ipc::EventSink& sink,
                                                     const UpdateNetwork& network = {});

}  // namespace helmwise
