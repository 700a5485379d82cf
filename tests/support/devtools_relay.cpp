/*
 * Sits between a DevTools client and a real browser, so that the browser's pages look like the
 * Codex app's. serve() takes one request per connection: answer_list() fetches the browser's own
 * target list and rewrites it, and any other path is forwarded, after which bytes are pumped both
 * ways until a side ends or the listener stops. Serving reaches the port and the stop signal
 * through listener_, so it first passes through the mutex the constructor holds while setting it.
 */
#include "support/devtools_relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

namespace helmwise::test {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string raw_request(const RecordedRequest& request) {
  std::string out = request.request_line() + "\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  return out + "\r\n" + request.body;
}

// Copies what one side has ready to the other; false once either ends.
bool pass_on(Connection& from, Connection& to) {
  char buffer[16384];
  const ssize_t n = ::recv(from.fd(), buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  return to.send_all(std::string_view(buffer, static_cast<std::size_t>(n)));
}

}  // namespace

// The body of one HTTP reply with a Content-Length (the browser keeps the
// connection open after it), or of one that ends with the connection.
std::string read_http_reply_body(Connection& connection) {
  std::string bytes;
  std::size_t head_end = std::string::npos;
  while ((head_end = bytes.find("\r\n\r\n")) == std::string::npos) {
    if (!connection.read_some(bytes, seconds(10))) return {};
  }
  std::string head = bytes.substr(0, head_end);
  // Header names are case-insensitive, so the search below runs on a lowered copy of the head; the
  // body keeps its case.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string body_start = bytes.substr(head_end + 4);
  const auto length_at = head.find("content-length:");
  if (length_at == std::string::npos) {
    std::string body = body_start;
    while (connection.read_some(body, seconds(10))) {
    }
    return body;
  }
  // 15 is the length of "content-length:". stoul skips the space after it and stops at the line's
  // end, so "content-length: 42" gives 42.
  const std::size_t length = std::stoul(head.substr(length_at + 15));
  std::string body = body_start;
  while (body.size() < length && connection.read_some(body, seconds(10))) {
  }
  return body.substr(0, length);
}

DevToolsRelay::DevToolsRelay(std::uint16_t upstream_port, std::string app_url,
                             std::uint16_t listen_port)
    : upstream_port_(upstream_port), app_url_(std::move(app_url)) {
  const std::lock_guard starting(starting_);
  listener_ = std::make_unique<Listener>([this](Connection& c) { serve(c); }, listen_port);
}

DevToolsRelay::~DevToolsRelay() { listener_->stop(); }

void DevToolsRelay::answer_list(Connection& connection) {
  auto upstream = connect_loopback("127.0.0.1", upstream_port_, listener_->stop_signal());
  if (!upstream) return connection.close();
  upstream->send_all("GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(upstream_port_) + "\r\nConnection: close\r\n\r\n");
  // With exceptions off, an empty or broken body becomes a discarded value, which is not an array
  // and so ends in a close.
  Json list = Json::parse(read_http_reply_body(*upstream), nullptr, false);
  if (!list.is_array()) return connection.close();
  const std::string from = "127.0.0.1:" + std::to_string(upstream_port_);
  const std::string to = "127.0.0.1:" + std::to_string(port());
  for (Json& target : list) {
    if (target.value("type", "") != "page") continue;
    target["url"] = app_url_;
    std::string ws = target.value("webSocketDebuggerUrl", "");
    if (const auto at = ws.find(from); at != std::string::npos) ws.replace(at, from.size(), to);
    target["webSocketDebuggerUrl"] = ws;
  }
  const std::string body = list.dump();
  connection.send_all("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // Only the sending side ends first, and late input is read out: closing a socket with unread
  // bytes can reset the connection and lose the reply.
  connection.shutdown_write();
  connection.drain(seconds(1));
}

void DevToolsRelay::serve(Connection& connection) {
  { const std::lock_guard started(starting_); }
  auto request = connection.read_request(seconds(10));
  if (!request) return;
  if (request->path == "/json/list") return answer_list(connection);

  auto upstream = connect_loopback("127.0.0.1", upstream_port_, listener_->stop_signal());
  if (!upstream) return connection.close();
  // pending() holds bytes already read past the request. poll() sees only what is still in the
  // socket, so they must go out now or they would be stuck here.
  if (!upstream->send_all(raw_request(*request) + connection.pending())) return;
  connection.pending().clear();
  for (;;) {
    pollfd fds[3] = {{connection.fd(), POLLIN, 0},
                     {upstream->fd(), POLLIN, 0},
                     {listener_->stop_signal().wake_fd(), POLLIN, 0}};
    if (::poll(fds, 3, 1000) < 0) return;
    if (fds[2].revents != 0) return;
    // A hangup or error also sets revents; recv then returns 0 or less, pass_on() gives false, and
    // both sides are closed together.
    if (fds[0].revents != 0 && !pass_on(connection, *upstream)) break;
    if (fds[1].revents != 0 && !pass_on(*upstream, connection)) break;
  }
  upstream->close();
  connection.close();
}

}  // namespace helmwise::test
