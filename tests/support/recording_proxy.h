#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace helmwise::test {

// A forward HTTP proxy on loopback that records each request it gets.
// Absolute-form requests ("GET http://127.0.0.1:P/x HTTP/1.1") are forwarded
// and the reply relayed; CONNECT opens a tunnel. Only loopback targets are
// reached; others get 403.
class RecordingProxy {
 public:
  struct Options {
    // "user:password" the client must present as Basic Proxy-Authorization;
    // without it the proxy answers 407.
    std::optional<std::string> credentials;
  };

  RecordingProxy();
  explicit RecordingProxy(Options options);
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::uint16_t port() const { return listener_->port(); }
  std::string url() const;  // "http://127.0.0.1:PORT"

  // "GET http://127.0.0.1:5/x HTTP/1.1", "CONNECT 127.0.0.1:5 HTTP/1.1", ...
  std::vector<std::string> request_lines() const;
  std::vector<RecordedRequest> requests() const { return log_.all(); }
  std::size_t request_count() const { return log_.size(); }
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return log_.wait_for(count, timeout);
  }

 private:
  void serve(Connection& client);
  void forward(Connection& client, const RecordedRequest& request);
  void tunnel(Connection& client, const RecordedRequest& request);

  Options options_;
  RequestLog log_;
  std::unique_ptr<Listener> listener_;  // last: stops before the rest goes away
};

}  // namespace helmwise::test
