/*
 * Takes clients from a loopback listener, logs each request it can parse and passes it on to
 * another loopback server. The listener hands a connection to serve, which reads one request,
 * records it, checks credentials and then picks tunnel for CONNECT or forward for the rest. Both
 * of these parse the target with split_authority, refuse a host that is not loopback, connect, and
 * end in relay, which copies raw bytes and knows nothing of HTTP. A connection therefore adds at
 * most one entry to the log.
 */
#include "support/recording_proxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/secret_envelope.h"

namespace helmwise::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A relay with no traffic for this long gives up, so a forgotten client
// cannot keep a test alive.
constexpr milliseconds kRelayIdle{30000};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port", "[::1]:port", or a bare host when a default port is given.
std::optional<HostPort> split_authority(std::string_view authority,
                                        std::optional<std::uint16_t> default_port) {
  HostPort hp;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host: "[::1]:8080" gives host "[::1]" and port text "8080".
    hp.host = std::string(authority.substr(0, close + 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    // Without a colon rfind gives npos, so substr takes the whole text as the host and port_text
    // stays empty.
    std::size_t colon = authority.rfind(':');
    hp.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (hp.host.empty()) return std::nullopt;
  // "host:" with nothing after the colon counts as having no port and takes the default too.
  if (port_text.empty()) {
    if (!default_port) return std::nullopt;
    hp.port = *default_port;
    return hp;
  }
  unsigned value = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value stays below 655360 and a long run of digits cannot
    // overflow it.
    if (value > 65535) return std::nullopt;
  }
  hp.port = static_cast<std::uint16_t>(value);
  return hp;
}

// Equal length plus a matching prefix means equal names, whatever their case. These headers
// concern only the link between client and proxy, so forward drops them, and the proxy password
// does not reach the target.
bool hop_by_hop(std::string_view name) {
  auto is = [&](std::string_view other) {
    return name.size() == other.size() && starts_with_nocase(name, other);
  };
  return is("connection") || is("proxy-connection") || is("proxy-authorization") ||
         is("keep-alive");
}

// Copies bytes both ways until both sides are done, the proxy stops or the
// line stays idle too long.
void relay(Connection& a, Connection& b) {
  Connection* side[2] = {&a, &b};
  bool reading[2] = {true, true};
  auto last = Clock::now();
  const StopSignal& stop = a.stop_signal();
  while ((reading[0] || reading[1]) && !stop.raised() && Clock::now() - last < kRelayIdle) {
    // poll skips an entry whose descriptor is -1. Without that, a side at end of input would stay
    // readable and the loop would spin.
    pollfd fds[3] = {{reading[0] ? a.fd() : -1, POLLIN, 0},
                     {reading[1] ? b.fd() : -1, POLLIN, 0},
                     {stop.wake_fd(), POLLIN, 0}};
    // The 500 ms limit brings the loop back to its idle check even when nothing arrives. After
    // EINTR the revents are still zero, so the pass below does nothing.
    int n = ::poll(fds, 3, 500);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if (!reading[i] || fds[i].revents == 0) continue;
      char buf[16384];
      ssize_t got = ::recv(side[i]->fd(), buf, sizeof buf, 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got <= 0) {
        // End of input closes only the opposite side's sending half. A client that has finished
        // sending can thus still receive the rest of its reply.
        reading[i] = false;
        side[1 - i]->shutdown_write();
        continue;
      }
      // Bytes in either direction restart the idle time for both.
      last = Clock::now();
      if (!side[1 - i]->send_all(std::string_view(buf, static_cast<std::size_t>(got)))) return;
    }
  }
}

}  // namespace

RecordingProxy::RecordingProxy() : RecordingProxy(Options{}) {}

// The callback uses options_ and log_, so both must be built before the listener; the member order
// in the class sees to that.
RecordingProxy::RecordingProxy(Options options)
    : options_(std::move(options)),
      listener_(std::make_unique<Listener>([this](Connection& c) { serve(c); })) {}

RecordingProxy::~RecordingProxy() { listener_->stop(); }

std::string RecordingProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> RecordingProxy::request_lines() const {
  std::vector<std::string> lines;
  for (const auto& r : log_.all()) lines.push_back(r.request_line());
  return lines;
}

void RecordingProxy::serve(Connection& client) {
  bool malformed = false;
  auto request = client.read_request(std::chrono::seconds(10), &malformed);
  if (!request) {
    // Only a malformed request gets an answer; otherwise the connection ends without a reply or a
    // log entry.
    if (malformed) play(text(400, "bad request"), client);
    return;
  }
  // Logged before any check, so refused requests count as well: a client that meets a 407 and
  // retries with credentials adds two entries.
  log_.add(*request);

  if (options_.credentials) {
    auto presented = request->header("Proxy-Authorization");
    // The header must match exactly; for "user:pw" that is "Basic dXNlcjpwdw==".
    if (!presented || *presented != "Basic " + base64_encode(*options_.credentials)) {
      Reply r;
      r.head(407, {{"Proxy-Authenticate", "Basic realm=\"loopback\""},
                   {"Content-Length", "0"},
                   {"Connection", "close"}});
      if (play(r, client)) client.shutdown_write();
      // Closing a socket with unread input can reset the connection and lose the 407 before the
      // client has read it.
      client.drain(milliseconds(1000));
      return;
    }
  }
  if (request->method == "CONNECT") {
    tunnel(client, *request);
  } else {
    forward(client, *request);
  }
}

void RecordingProxy::forward(Connection& client, const RecordedRequest& request) {
  constexpr std::string_view kScheme = "http://";
  if (!starts_with_nocase(request.target, kScheme)) {
    play(text(400, "absolute-form http:// target expected"), client);
    return;
  }
  std::string_view rest = std::string_view(request.target).substr(kScheme.size());
  std::size_t slash = rest.find_first_of("/?");
  auto target = split_authority(rest.substr(0, slash), std::uint16_t{80});
  std::string origin_form = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!origin_form.empty() && origin_form.front() == '?') origin_form.insert(0, "/");
  if (!target) {
    play(text(400, "bad target"), client);
    return;
  }
  if (!is_loopback_host(target->host)) {
    play(text(403, "only loopback targets are served"), client);
    return;
  }
  auto upstream = connect_loopback(target->host, target->port, client.stop_signal());
  if (!upstream) {
    play(text(502, "cannot reach " + target->host), client);
    return;
  }
  std::string out = request.method + " " + origin_form + " " + request.version + "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (!hop_by_hop(name)) out += name + ": " + value + "\r\n";
  }
  // relay does not parse the reply, so it depends on the upstream closing the connection to mark
  // its end.
  out += "Connection: close\r\n\r\n";
  out += request.body;
  if (!upstream->send_all(out)) return;
  relay(client, *upstream);
}

void RecordingProxy::tunnel(Connection& client, const RecordedRequest& request) {
  // CONNECT has no default port, so a bare host is answered with 400.
  auto target = split_authority(request.target, std::nullopt);
  if (!target) {
    play(text(400, "bad CONNECT target"), client);
    return;
  }
  if (!is_loopback_host(target->host)) {
    play(text(403, "only loopback targets are served"), client);
    return;
  }
  auto upstream = connect_loopback(target->host, target->port, client.stop_signal());
  if (!upstream) {
    play(text(502, "cannot reach " + target->host), client);
    return;
  }
  // From here on the client takes every byte as tunnel data, so all error replies have to come
  // before this line.
  if (!client.send_all("HTTP/1.1 200 Connection established\r\n\r\n")) return;
  // Bytes that came in behind the CONNECT request are already out of the socket. relay reads only
  // the socket, so they must go upstream first or they would be lost.
  if (!client.pending().empty()) {
    if (!upstream->send_all(client.pending())) return;
    client.pending().clear();
  }
  relay(client, *upstream);
}

}  // namespace helmwise::test
