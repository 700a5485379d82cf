#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "support/loopback_server.h"

namespace helmwise::test {

// The body of one HTTP reply read from `connection`: Content-Length bytes,
// or everything up to the end of the stream when it has none. Empty when
// the head does not arrive.
std::string read_http_reply_body(Connection& connection);

// Makes a browser's DevTools endpoint look like the Codex app's: its
// /json/list is answered with every "page" target's url replaced by
// `app_url` and its WebSocket address moved to the relay's own port, and
// every other connection (the page WebSockets) is relayed byte for byte to
// the browser on 127.0.0.1:`upstream_port`.
class DevToolsRelay {
 public:
  // Listens on an ephemeral port, or on `listen_port` when one is given.
  explicit DevToolsRelay(std::uint16_t upstream_port, std::string app_url = "app://-/index.html",
                         std::uint16_t listen_port = 0);
  ~DevToolsRelay();
  DevToolsRelay(const DevToolsRelay&) = delete;
  DevToolsRelay& operator=(const DevToolsRelay&) = delete;

  std::uint16_t port() const { return listener_->port(); }

 private:
  void serve(Connection& connection);
  void answer_list(Connection& connection);

  std::uint16_t upstream_port_;
  std::string app_url_;
  // Held while the listener is made and handed over: a connection can come
  // in before that, and its serving waits for it.
  std::mutex starting_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace helmwise::test
