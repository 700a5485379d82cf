#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "os/result.h"

namespace helmwise {

// Every single read and write on a page session, the opening handshake
// included, gives up after this long, so a page that stops answering ends
// the call instead of blocking the operation.
inline constexpr std::chrono::milliseconds kCdpSessionIoLimit{8000};

// One WebSocket connection to one Codex page's DevTools address. Owned by
// whoever opened it and used by one thread at a time. Destroying a session
// that is still open drops the socket without a close frame, which is what
// the failure path wants.
class CdpSession {
 public:
  struct State;

  explicit CdpSession(std::unique_ptr<State> state);
  CdpSession(CdpSession&&) noexcept;
  CdpSession& operator=(CdpSession&&) noexcept;
  ~CdpSession();

  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Connects to `ws_url`, a "webSocketDebuggerUrl" that already passed
// is_loopback_devtools_url, and performs the WebSocket opening handshake.
// Whatever loopback host the address names, the connection goes to
// 127.0.0.1 itself: that is the listener the port-owner check verified.
// A failure is "连接 Codex 页面失败: {}" with the client's message.
Result<CdpSession> open_cdp_session(std::string_view ws_url,
                                    std::chrono::milliseconds io_limit = kCdpSessionIoLimit);

// Sends {"id","method","params"} as one compact text message, then reads
// until the reply whose "id" is the unsigned integer `id`, dropping events,
// replies for other ids and messages that are not text. A reply with an
// "error" member (null included) is a refusal; any other is returned whole.
Result<nlohmann::json> cdp_session_call(CdpSession& session, std::uint64_t id,
                                        std::string_view method, const nlohmann::json& params);

// After the last successful call: a close frame without a status code, any
// failure of it ignored, then the socket is closed. Does not wait for the
// page's answering close frame.
void close_cdp_session(CdpSession& session);
// After a failure: the socket is closed at once, without a close frame.
void abort_cdp_session(CdpSession& session);

}  // namespace helmwise
