#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/strict_json.h"
#include "os/clock.h"
#include "os/result.h"

namespace helmwise {

// One entry of the DevTools endpoint's target list.
struct CdpTarget {
  std::string type;
  std::string url;
  std::string web_socket_debugger_url;  // empty when the endpoint gives none

  bool operator==(const CdpTarget&) const = default;
};

// Reads one element of the list: "type" and "url" required, the WebSocket
// address optional, other keys ignored, every value a string.
Result<CdpTarget> read_cdp_target(const json::Value& value);

// Reads the endpoint's reply body: one JSON array of targets, in order. A key
// given twice anywhere, or any bad element, fails the whole list.
Result<std::vector<CdpTarget>> read_cdp_target_list(std::string_view text);

// True when `address` is a plain ws:// DevTools page address on the loopback
// interface at `port`, with nothing but a safe page id after
// "/devtools/page/".
bool is_loopback_devtools_url(std::string_view address, std::uint16_t port);

// The targets that are Codex's own app pages reachable on loopback at
// `port`, in the order given.
std::vector<CdpTarget> select_page_targets(std::vector<CdpTarget> targets, std::uint16_t port);

// Asks the endpoint on 127.0.0.1:`port` for its targets and keeps the Codex
// pages (possibly none). Blocks for up to the 1 s connect and 2 s read limits.
Result<std::vector<CdpTarget>> fetch_debug_targets(std::uint16_t port);

// Asks again every 400 ms until the endpoint lists at least one Codex page,
// giving up 45 s after the call with the reason of the last attempt.
Result<std::vector<CdpTarget>> wait_for_codex_page_targets(
    std::uint16_t port, const os::Clock& clock = os::system_clock_source());

}  // namespace helmwise
