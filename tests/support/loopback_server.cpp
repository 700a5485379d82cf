/*
 * Plays a scripted HTTP/1.1 peer on loopback sockets for tests. An accept thread gives each
 * connection its own worker, which reads one request, logs it, picks a handler by method and path,
 * and plays the resulting steps back onto the socket. Reply objects are built beforehand as a
 * plain list of steps, so timing, partial output and abrupt closes happen at play time. One stop
 * signal is shared by the listener and its connections: socket waits poll its pipe and sleeps use
 * its condition variable. Shutdown depends on that order: raise the signal, join the accept
 * thread, then join the workers.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace helmwise::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Compared between reads while the blank line is still missing, so a head can pass it by up to one
// read of 16 KiB.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 256u * 1024 * 1024;

// Folds ASCII letters only, so comparisons do not depend on the process locale.
char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  }
  return true;
}

// Strips spaces and tabs only; the result is a view into the argument and lives no longer than it
// does.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating null of its string, so a null byte has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Clamped to 0 because poll takes a negative time-out as "wait forever".
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd or for the stop signal. 1 = ready, 0 = time-out
// or stop, -1 = error.
int wait_fd(int fd, short events, const StopSignal& stop, Clock::time_point deadline) {
  // remaining_ms drops fractions, so with 0.4 ms left poll gets 0 and returns at once; the loop
  // goes round until the deadline has really passed.
  while (true) {
    if (stop.raised()) return 0;
    pollfd fds[2] = {{fd, events, 0}, {stop.wake_fd(), POLLIN, 0}};
    int timeout = remaining_ms(deadline);
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Stop wins over readiness: a descriptor that became ready together with the signal still
    // gives 0.
    if (stop.raised()) return 0;
    // Any event counts, including POLLHUP and POLLERR that were not asked for; the caller's next
    // socket call then reports what happened.
    if (fds[0].revents != 0) return 1;
    if (n == 0 && Clock::now() >= deadline) return 0;
  }
}

// A request head is printable text; anything else (a TLS hello, say) is
// refused at once instead of waiting for a blank line that never comes.
bool plausible_head_bytes(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b == '\r' || b == '\n' || b == '\t') continue;
    // Control bytes and DEL are refused, while bytes from 0x80 up pass, so UTF-8 in a header value
    // is accepted.
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// Expects the head without its blank line. For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so
// the target is the 4 characters from 4, the path "/a" and the query "b". A bad request line or a
// header without a name and colon gives nullopt.
std::optional<RecordedRequest> parse_head(std::string_view head) {
  RecordedRequest r;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0)
    return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(line.substr(sp2 + 1));
  for (char c : r.method) {
    if (!is_token_char(c)) return std::nullopt;
  }
  if (r.target.empty() || r.version.rfind("HTTP/", 0) != 0) return std::nullopt;
  std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);

  std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    // May step past the end after a last line without CRLF; the loop condition then ends the scan.
    pos = end + 2;
    if (h.empty()) continue;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return r;
}

}  // namespace

// ---- RecordedRequest ------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::request_line() const { return method + " " + target + " " + version; }

// ---- Reply ----------------------------------------------------------------

std::string reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // A code missing from the table still gets a non-empty phrase, so the status line keeps its
    // three parts.
    default:
      return "Status";
  }
}

// Adds no framing of its own: a body that follows needs Content-Length or chunked encoding among
// the given headers.
Reply& Reply::head(int status, const Headers& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return raw(std::move(out));
}

Reply& Reply::raw(std::string bytes) {
  Step s;
  s.kind = Step::Kind::Send;
  s.bytes = std::move(bytes);
  steps_.push_back(std::move(s));
  return *this;
}

// The size line is hexadecimal: 26 bytes are sent as "1a", CRLF, the data, CRLF. Empty data yields
// the same bytes as end_chunks() and so ends the body.
Reply& Reply::chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return raw(std::string(size) + std::string(data) + "\r\n");
}

Reply& Reply::end_chunks() { return raw("0\r\n\r\n"); }

Reply& Reply::delay(milliseconds pause) {
  Step s;
  s.kind = Step::Kind::Sleep;
  s.pause = pause;
  steps_.push_back(std::move(s));
  return *this;
}

Reply& Reply::stall(milliseconds pause) { return delay(pause); }

Reply& Reply::trickle(std::string bytes, milliseconds pause) {
  Step s;
  s.kind = Step::Kind::Trickle;
  s.bytes = std::move(bytes);
  s.pause = pause;
  steps_.push_back(std::move(s));
  return *this;
}

Reply& Reply::cut() {
  Step s;
  s.kind = Step::Kind::Cut;
  steps_.push_back(std::move(s));
  return *this;
}

Reply& Reply::call(std::function<void()> fn) {
  Step s;
  s.kind = Step::Kind::Call;
  s.call = std::move(fn);
  steps_.push_back(std::move(s));
  return *this;
}

// Copies the steps, so later changes to `other` have no effect here. `other` must be a different
// object, because a vector cannot insert a range of itself.
Reply& Reply::append(const Reply& other) {
  steps_.insert(steps_.end(), other.steps_.begin(), other.steps_.end());
  return *this;
}

Reply with_body(int status, Headers headers, std::string body) {
  // The size is taken here, before the body is moved into its step below; an empty body still
  // announces a length of 0.
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  headers.emplace_back("Connection", "close");
  Reply r;
  r.head(status, headers);
  if (!body.empty()) r.raw(std::move(body));
  return r;
}

Reply text(int status, std::string body) {
  return with_body(status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body));
}

Reply json(int status, std::string body) {
  return with_body(status, {{"Content-Type", "application/json"}}, std::move(body));
}

// Turns "event: x\ndata: y" into both lines, each followed by `line_end`, plus one more `line_end`
// for the blank line. `fields` should not end with "\n", as that would add a second blank line.
std::string sse_event(std::string_view fields, std::string_view line_end) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = fields.find('\n', start);
    out += fields.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += line_end;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += line_end;
  return out;
}

Reply sse(const std::vector<std::string>& events, std::string_view line_end, milliseconds gap) {
  Reply r;
  r.head(200, {{"Content-Type", "text/event-stream"},
               {"Cache-Control", "no-cache"},
               {"Transfer-Encoding", "chunked"},
               {"Connection", "close"}});
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The gap goes before each event but the first: three events 50 ms apart take 100 ms, and the
    // closing chunk follows the last one directly.
    if (i > 0 && gap.count() > 0) r.delay(gap);
    r.chunk(sse_event(events[i], line_end));
  }
  r.end_chunks();
  return r;
}

// ---- StopSignal -----------------------------------------------------------

StopSignal::StopSignal() {
  if (::pipe(pipe_) != 0) throw std::runtime_error("pipe failed");
}

StopSignal::~StopSignal() {
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

// Repeated calls do nothing. The byte written to the pipe is not read back, so the read end stays
// readable and wakes every poller, including those that start waiting later.
void StopSignal::raise() {
  {
    // Setting the flag under the mutex keeps a sleeper from testing it, missing the notification
    // and then sleeping its full pause.
    std::lock_guard<std::mutex> lock(mutex_);
    if (raised_.exchange(true)) return;
  }
  cv_.notify_all();
  char b = 1;
  [[maybe_unused]] auto n = ::write(pipe_[1], &b, 1);
}

bool StopSignal::sleep_for(milliseconds pause) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for returns the predicate's final value, so the negation gives true for a full sleep and
  // false for a stop, even one raised before the call.
  return !cv_.wait_for(lock, pause, [this] { return raised_.load(); });
}

// ---- Connection -----------------------------------------------------------

Connection::Connection(int fd, const StopSignal& stop) : fd_(fd), stop_(stop) {
  set_nonblocking(fd_);
  int one = 1;
  // Single bytes of a trickle must leave at once.
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the socket as closed, so a second close() is harmless and reads and writes fail early
    // instead of touching a reused descriptor number.
    fd_ = -1;
  }
}

void Connection::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Tries recv before waiting, so bytes already queued are returned even with a zero time-out. One
// call appends at most 16 KiB, and callers loop when they need more.
bool Connection::read_some(std::string& into, milliseconds timeout) {
  if (fd_ < 0) return false;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (wait_fd(fd_, POLLIN, stop_, deadline) != 1) return false;
  }
}

// One deadline covers the whole buffer, however many partial sends it takes. On false, a prefix of
// the bytes may already have gone out.
bool Connection::send_all(std::string_view bytes, milliseconds timeout) {
  if (fd_ < 0) return false;
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (wait_fd(fd_, POLLOUT, stop_, deadline) != 1) return false;
  }
  return true;
}

// Reads and discards until the peer closes, an error or stop occurs, or the total time is used up;
// steady traffic does not extend it.
void Connection::drain(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string sink;
  while (Clock::now() < deadline) {
    sink.clear();
    if (!read_some(sink, milliseconds(remaining_ms(deadline)))) return;
  }
}

// Collects bytes in pending_ until the blank line shows up, parses the head, then gathers the
// body. One deadline spans head and body. Only refuse() sets *malformed, so a caller can tell a
// bad request from a peer that closed or was too slow.
std::optional<RecordedRequest> Connection::read_request(milliseconds timeout, bool* malformed) {
  if (malformed) *malformed = false;
  auto refuse = [&]() -> std::optional<RecordedRequest> {
    if (malformed) *malformed = true;
    return std::nullopt;
  };
  const auto deadline = Clock::now() + timeout;
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so a client speaking another protocol is refused on its first
    // bytes and not at the time-out.
    if (!plausible_head_bytes(pending_) || pending_.size() > kMaxHead) return refuse();
    if (!read_some(pending_, milliseconds(remaining_ms(deadline)))) return std::nullopt;
  }
  // The loop does not examine the read that brought the blank line, so the head is checked once
  // more. Body bytes are left out because they may be binary.
  if (!plausible_head_bytes(std::string_view(pending_).substr(0, head_end))) return refuse();
  // Keeps the CRLF of the last line but not the blank one. For "GET / HTTP/1.1" head_end is 14, so
  // 16 bytes are parsed and 18 are erased below.
  auto request = parse_head(std::string_view(pending_).substr(0, head_end + 2));
  if (!request) return refuse();
  pending_.erase(0, head_end + 4);

  std::size_t length = 0;
  // Bodies are read by Content-Length alone, so any transfer coding other than identity is
  // refused.
  if (auto te = request->header("Transfer-Encoding"); te && !iequals(*te, "identity"))
    return refuse();
  if (auto cl = request->header("Content-Length")) {
    // Twelve digits at most keep the sum below far from overflowing a 64-bit size_t, so the
    // kMaxBody check sees the true value.
    if (cl->empty() || cl->size() > 12) return refuse();
    for (char c : *cl) {
      if (c < '0' || c > '9') return refuse();
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length > kMaxBody) return refuse();
  }
  // Such a client may hold its body back until it gets this interim reply; without it the loop
  // below could wait until the deadline.
  if (auto expect = request->header("Expect");
      expect && iequals(*expect, "100-continue") && length > 0) {
    if (!send_all("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  while (pending_.size() < length) {
    if (!read_some(pending_, milliseconds(remaining_ms(deadline)))) return std::nullopt;
  }
  // Bytes beyond the announced length remain in pending_, where pending() exposes them.
  request->body = pending_.substr(0, length);
  pending_.erase(0, length);
  return request;
}

namespace {
// Removes the brackets of "[::1]" and maps "localhost" in any case to the IPv4 address; other text
// passes through for inet_pton to judge.
std::string literal_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (iequals(host, "localhost")) return "127.0.0.1";
  return std::string(host);
}
}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h = literal_address(host);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::unique_ptr<Connection> connect_loopback(std::string_view host, std::uint16_t port,
                                             const StopSignal& stop, milliseconds timeout) {
  if (!is_loopback_host(host)) return nullptr;
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string h = literal_address(host);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&addr);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    sa->sin_addr = v4;
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_addr = v6;
    len = sizeof(sockaddr_in6);
  } else {
    return nullptr;  // never a name lookup: tests stay on this machine
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The wrapper comes before connect for two reasons: it makes the socket non-blocking, so the
  // time-out applies, and it closes the descriptor on each early return below.
  auto connection = std::make_unique<Connection>(fd, stop);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return connection;
  if (errno != EINPROGRESS) return nullptr;
  if (wait_fd(fd, POLLOUT, stop, Clock::now() + timeout) != 1) return nullptr;
  // Writable only means the attempt has finished; SO_ERROR tells whether it succeeded or, for
  // example, was refused.
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) return nullptr;
  return connection;
}

// ---- Listener -------------------------------------------------------------

Listener::Listener(OnConnection on_connection, std::uint16_t port)
    : on_connection_(std::move(on_connection)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  if (port != 0) {
    // A given port may hold connections of an earlier listener in TIME_WAIT.
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  // The destructor does not run when a constructor throws, so the descriptor is closed by hand
  // here. getsockname writes the bound address back, which supplies the real port when 0 was asked
  // for.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  // A client can vanish between poll and accept; a blocking accept would then hang and stop()
  // could not join this thread.
  set_nonblocking(listen_fd_);
  // Started last, once the socket and port_ are set, because the new thread may accept a
  // connection immediately.
  acceptor_ = std::thread([this] { accept_loop(); });
}

Listener::~Listener() { stop(); }

// Runs once, however many callers there are. The accept thread is joined first so that no worker
// can be added after the final reap. Call it from outside the connection threads, since it joins
// them.
void Listener::stop() {
  std::call_once(stopped_, [this] {
    stop_.raise();
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    reap(true);
  });
}

void Listener::accept_loop() {
  while (!stop_.raised()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_.wake_fd(), POLLIN, 0}};
    // The wake descriptor ends this wait on stop, so the one-second limit is not what shutdown
    // relies on.
    int n = ::poll(fds, 2, 1000);
    if (stop_.raised()) return;
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Held until the worker is in the list, which also covers reap(false), as that call expects
    // the caller to own the mutex.
    std::lock_guard<std::mutex> lock(workers_mutex_);
    reap(false);
    Worker w;
    w.done = done;
    // The inner scope destroys the Connection before `done` is set, so a worker marked as done has
    // closed its socket and joining it takes next to no time.
    w.thread = std::thread([this, fd, done] {
      {
        Connection connection(fd, stop_);
        try {
          on_connection_(connection);
        } catch (const std::exception&) {
          // A broken test reply must not take the process down; the
          // client sees the connection close.
        }
      }
      done->store(true);
    });
    workers_.push_back(std::move(w));
  }
}

// Joins finished workers on each accept, or every worker at shutdown. Threads are moved to a local
// list first, so with `all` set the mutex is released before waiting for handlers still running.
void Listener::reap(bool all) {
  std::list<Worker> finished;
  {
    std::unique_lock<std::mutex> lock(workers_mutex_, std::defer_lock);
    if (all) lock.lock();  // accept_loop already holds it otherwise
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) {
    if (w.thread.joinable()) w.thread.join();
  }
}

// ---- RequestLog -----------------------------------------------------------

void RequestLog::add(RecordedRequest request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
  }
  // Notified after the mutex is released, so a woken waiter can take it at once.
  cv_.notify_all();
}

std::vector<RecordedRequest> RequestLog::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t RequestLog::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

// True as soon as at least `count` requests are logged, including those that arrived before the
// call; false on time-out.
bool RequestLog::wait_for(std::size_t count, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// ---- LoopbackServer -------------------------------------------------------

bool play(const Reply& reply, Connection& connection) {
  // Steps run in order on the calling thread. A failed send or a stop during a pause abandons the
  // rest, and a cut returns false so that the caller skips its orderly close.
  for (const auto& step : reply.steps()) {
    switch (step.kind) {
      case Reply::Step::Kind::Send:
        if (!connection.send_all(step.bytes)) return false;
        break;
      case Reply::Step::Kind::Sleep:
        if (!connection.sleep_for(step.pause)) return false;
        break;
      case Reply::Step::Kind::Trickle:
        for (std::size_t i = 0; i < step.bytes.size(); ++i) {
          // Pauses fall between bytes only: three bytes at 10 ms take about 20 ms.
          if (i > 0 && !connection.sleep_for(step.pause)) return false;
          if (!connection.send_all(std::string_view(step.bytes).substr(i, 1))) return false;
        }
        break;
      case Reply::Step::Kind::Cut:
        connection.close();
        return false;
      case Reply::Step::Kind::Call:
        if (step.call) step.call();
        break;
    }
  }
  return true;
}

// Connections are accepted from here on, so a request that arrives before its route is added goes
// to the fallback or gets 404.
LoopbackServer::LoopbackServer(Handler fallback)
    : fallback_(std::move(fallback)),
      listener_(std::make_unique<Listener>([this](Connection& c) { serve(c); })) {}

LoopbackServer::~LoopbackServer() { listener_->stop(); }

void LoopbackServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(routes_mutex_);
  // The key is the exact method and path without the query; registering the same pair again
  // replaces the handler.
  routes_[{method, path}] = std::move(handler);
}

void LoopbackServer::on(const std::string& method, const std::string& path, Reply reply) {
  // The reply is stored in the handler and copied for each request, so the route can be hit
  // repeatedly and by several connections at once.
  on(method, path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

Reply LoopbackServer::dispatch(const RecordedRequest& request) const {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(routes_mutex_);
    auto it = routes_.find({request.method, request.path});
    // Copied so that the handler runs without the mutex: a slow one does not hold up other
    // connections, and a handler may itself call on().
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) handler = fallback_;
  if (!handler) return text(404, "not found");
  try {
    // An exception becomes a 500 with its message, so a failing handler shows up in the client's
    // response.
    return handler(request);
  } catch (const std::exception& e) {
    return text(500, std::string("handler failed: ") + e.what());
  }
}

void LoopbackServer::serve(Connection& connection) {
  bool malformed = false;
  auto request = connection.read_request(std::chrono::seconds(10), &malformed);
  if (!request) {
    // Only a malformed request is answered; when the peer closed or ran out of time the connection
    // is just dropped.
    if (malformed &&
        connection.send_all(
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")) {
      connection.shutdown_write();
    }
    return;
  }
  // Logged before the handler runs, so wait_for_requests() can return while the reply is still
  // stalling.
  log_.add(*request);
  Reply reply = dispatch(*request);
  if (!play(reply, connection)) return;
  // Ends the stream first and then waits up to two seconds for the peer, because closing with
  // unread input can trigger a reset that discards reply bytes still in transit.
  connection.shutdown_write();
  connection.drain(std::chrono::seconds(2));
}

}  // namespace helmwise::test
