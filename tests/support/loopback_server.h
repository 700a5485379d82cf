#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace helmwise::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived on the wire.
struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: "/a?b", "http://h:1/a", "h:443"
  std::string path;    // target before "?"
  std::string query;   // after "?", empty when none
  std::string version;
  Headers headers;  // names as sent, in order
  std::string body;

  // The first header with this name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  std::string request_line() const;  // "GET /a?b HTTP/1.1"
};

// What goes back on the wire, step by step, so a test can shape exactly how
// and when the bytes arrive.
class Reply {
 public:
  struct Step {
    enum class Kind { Send, Sleep, Trickle, Cut, Call };
    Kind kind = Kind::Send;
    std::string bytes;
    std::chrono::milliseconds pause{0};
    std::function<void()> call;
  };

  // Status line, exactly these headers, blank line.
  Reply& head(int status, const Headers& headers = {});
  Reply& raw(std::string bytes);
  Reply& chunk(std::string_view data);  // one piece of a chunked body
  Reply& end_chunks();                  // the closing zero-size chunk
  Reply& delay(std::chrono::milliseconds pause);
  // A long silence; ends early when the server stops.
  Reply& stall(std::chrono::milliseconds pause = std::chrono::seconds(30));
  // The bytes one at a time with `pause` between them.
  Reply& trickle(std::string bytes, std::chrono::milliseconds pause);
  // Closes the connection at once; later steps are ignored.
  Reply& cut();
  // Runs `fn` on the server thread at this point of the reply (to signal or
  // to wait for the test; keep waits bounded).
  Reply& call(std::function<void()> fn);
  // The steps of `other` after these.
  Reply& append(const Reply& other);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

std::string reason_phrase(int status);
// Head with the headers plus Content-Length and "Connection: close", then the body.
Reply with_body(int status, Headers headers, std::string body);
Reply text(int status, std::string body);
Reply json(int status, std::string body);
// One event: `fields` is its lines joined by "\n" ("event: x\ndata: y"); the
// result uses `line_end` after each line and ends with the blank line.
std::string sse_event(std::string_view fields, std::string_view line_end = "\n");
// A chunked text/event-stream with one chunk per event and `gap` between events.
Reply sse(const std::vector<std::string>& events, std::string_view line_end = "\n",
          std::chrono::milliseconds gap = std::chrono::milliseconds(0));

using Handler = std::function<Reply(const RecordedRequest&)>;

// ---- socket plumbing shared by the server and the proxy ------------------

// Raised once when a listener stops; wakes every wait of its connections.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise();
  bool raised() const { return raised_.load(); }
  int wake_fd() const { return pipe_[0]; }  // readable once raised
  // Sleeps unless raised; false when raised.
  bool sleep_for(std::chrono::milliseconds pause) const;

 private:
  std::atomic<bool> raised_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int pipe_[2] = {-1, -1};
};

// A non-blocking socket whose every wait is bounded and ends on stop.
class Connection {
 public:
  Connection(int fd, const StopSignal& stop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  const StopSignal& stop_signal() const { return stop_; }
  bool is_open() const { return fd_ >= 0; }

  // Appends what arrives within `timeout` to `into`; false on end of stream,
  // error, stop or time-out.
  bool read_some(std::string& into, std::chrono::milliseconds timeout);
  bool send_all(std::string_view bytes,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool sleep_for(std::chrono::milliseconds pause) const { return stop_.sleep_for(pause); }
  void shutdown_write();
  // Waits (bounded) for the peer to close so the close sends no reset.
  void drain(std::chrono::milliseconds timeout);
  void close();

  // Reads one request (head and Content-Length body). nullopt when the peer
  // closes, the time runs out, or the request is malformed (then *malformed).
  std::optional<RecordedRequest> read_request(std::chrono::milliseconds timeout,
                                              bool* malformed = nullptr);
  // Bytes read past the last request.
  std::string& pending() { return pending_; }

 private:
  int fd_;
  const StopSignal& stop_;
  std::string pending_;
};

// "127.x.y.z", "localhost", "::1" or "[::1]" (no name lookups).
bool is_loopback_host(std::string_view host);

// Connects to a loopback address ("127.x.y.z", "localhost", "::1" or "[::1]").
std::unique_ptr<Connection> connect_loopback(
    std::string_view host, std::uint16_t port, const StopSignal& stop,
    std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Listens on 127.0.0.1 at an ephemeral port, or at `port` when one is given,
// and runs `on_connection` on its own thread for each connection. stop()
// (also the destructor) wakes and joins everything.
class Listener {
 public:
  using OnConnection = std::function<void(Connection&)>;
  explicit Listener(OnConnection on_connection, std::uint16_t port = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  const StopSignal& stop_signal() const { return stop_; }
  void stop();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void accept_loop();
  void reap(bool all);

  OnConnection on_connection_;
  StopSignal stop_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex workers_mutex_;
  std::list<Worker> workers_;
  std::thread acceptor_;
  std::once_flag stopped_;
};

// Thread-safe list of what arrived, with a bounded wait.
class RequestLog {
 public:
  void add(RecordedRequest request);
  std::vector<RecordedRequest> all() const;
  std::size_t size() const;
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
};

// ---- the server -----------------------------------------------------------

// An HTTP/1.1 server on loopback: one request per connection, answered by the
// route for method + path, else by the fallback handler, else 404.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler fallback = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void on(const std::string& method, const std::string& path, Handler handler);
  void on(const std::string& method, const std::string& path, Reply reply);

  std::uint16_t port() const { return listener_->port(); }
  std::string url() const;  // "http://127.0.0.1:PORT"

  std::vector<RecordedRequest> requests() const { return log_.all(); }
  std::size_t request_count() const { return log_.size(); }
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return log_.wait_for(count, timeout);
  }
  void stop() { listener_->stop(); }

 private:
  void serve(Connection& connection);
  Reply dispatch(const RecordedRequest& request) const;

  Handler fallback_;
  mutable std::mutex routes_mutex_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  RequestLog log_;
  std::unique_ptr<Listener> listener_;  // last: stops before the rest goes away
};

// Plays `reply` on the connection; returns false when it ended with a cut or
// the peer went away.
bool play(const Reply& reply, Connection& connection);

}  // namespace helmwise::test
