#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.h"

namespace helmwise::test {

// One WebSocket frame as on the wire, FIN always set.
struct WsFrame {
  std::uint8_t opcode = 1;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
  bool masked = false;  // set on frames received from the client
};

WsFrame ws_text(std::string payload);
WsFrame ws_binary(std::string payload);
WsFrame ws_ping(std::string payload = {});
WsFrame ws_pong(std::string payload = {});
WsFrame ws_close(std::string payload = {});

// A stand-in for one DevTools page on 127.0.0.1: it answers the opening
// handshake (or refuses it), then after the n-th data message of the client
// sends the frames of replies[n], and after that stays silent until the
// client sends another message, closes, or sends a close frame (on which it
// closes the connection, as the server end does). Every frame of the client
// is recorded.
class FakeWebSocketServer {
 public:
  // handshake_status 101 accepts; another status is answered and the
  // connection closed; 0 reads the request and never answers.
  explicit FakeWebSocketServer(std::vector<std::vector<WsFrame>> replies,
                               int handshake_status = 101);
  // An endpoint of many pages: each data message of the client, on every
  // connection, is answered with the frames `respond` returns for the path
  // of the connection's handshake ("/devtools/page/P1") and the payload.
  // Called on the connection's thread.
  using Responder =
      std::function<std::vector<WsFrame>(const std::string& path, const std::string& message)>;
  struct AnswerEach {};
  FakeWebSocketServer(AnswerEach, Responder respond);
  ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  std::uint16_t port() const { return listener_->port(); }
  // "ws://HOST:PORT/devtools/page/PAGE"; HOST as written in the address.
  std::string url(std::string_view host = "127.0.0.1", std::string_view page = "P1") const;

  // Bounded wait until the client's connection has ended; false on time-out.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::optional<RecordedRequest> handshake() const;
  std::vector<WsFrame> received() const;

 private:
  void serve(Connection& connection);

  std::vector<std::vector<WsFrame>> replies_;
  int handshake_status_;
  Responder respond_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<RecordedRequest> handshake_;
  std::vector<WsFrame> received_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace helmwise::test
