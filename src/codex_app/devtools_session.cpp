#include "codex_app/devtools_session.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "codex_app/failure_texts.h"

namespace helmwise {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Json = nlohmann::json;

// Asynchronous operations on a private io_context, so that the stream's
// expiry bounds each connect, read and write; run() returns when the one
// operation has finished or timed out.
struct CdpSession::State {
  explicit State(std::chrono::milliseconds limit) : limit(limit) {}

  net::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::chrono::milliseconds limit;
  bool open = false;

  template <class Start>
  beast::error_code run(Start&& start) {
    beast::error_code result = net::error::operation_aborted;
    beast::get_lowest_layer(ws).expires_after(limit);
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    io.restart();
    io.run();
    return result;
  }

  void drop() {
    open = false;
    beast::error_code ignored;
    (void)beast::get_lowest_layer(ws).socket().shutdown(net::ip::tcp::socket::shutdown_both,
                                                        ignored);
    beast::get_lowest_layer(ws).close();
  }
};

CdpSession::CdpSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
CdpSession::CdpSession(CdpSession&&) noexcept = default;
CdpSession& CdpSession::operator=(CdpSession&&) noexcept = default;
CdpSession::~CdpSession() {
  if (state_ && state_->open) state_->drop();
}

namespace {

struct WsAddress {
  std::uint16_t port = 80;
  std::string target;  // path of the handshake request
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Only the port and the path are taken from the address: the host has
// already been judged loopback and is replaced by 127.0.0.1.
Result<WsAddress> parse_ws_address(std::string_view url) {
  if (!starts_with_ignoring_case(url, "ws://")) return failure("not a ws:// address");
  std::string_view rest = url.substr(5);
  std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  std::size_t host_end = 0;
  if (!authority.empty() && authority.front() == '[') {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return failure("unterminated IPv6 host");
    ++host_end;
  } else {
    host_end = authority.find(':');
    if (host_end == std::string_view::npos) host_end = authority.size();
  }
  if (host_end == 0) return failure("address without a host");
  WsAddress address;
  std::string_view port = authority.substr(host_end);
  if (!port.empty()) {
    if (port.front() != ':') return failure("malformed port");
    port.remove_prefix(1);
    if (!port.empty()) {
      unsigned value = 0;
      for (char c : port) {
        if (c < '0' || c > '9') return failure("malformed port");
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return failure("port out of range");
      }
      address.port = static_cast<std::uint16_t>(value);
    }
  }
  address.target = path.empty() ? std::string("/") : std::string(path);
  return address;
}

// A masked close frame with no payload, so without a status code (the mask
// key masks nothing).
constexpr std::array<unsigned char, 6> kCloseFrame{0x88, 0x80, 0x5a, 0x3c, 0x96, 0xe1};

Failure call_failure(CdpSession::State& state, std::string_view what, std::string_view detail) {
  state.drop();
  return failure(std::string(what) + std::string(detail));
}

}  // namespace

Result<CdpSession> open_cdp_session(std::string_view ws_url, std::chrono::milliseconds io_limit) {
  auto address = parse_ws_address(ws_url);
  if (!address) return failure(std::string(kPageConnectFailed) + address.error());

  auto state = std::make_unique<CdpSession::State>(io_limit);
  const net::ip::tcp::endpoint endpoint(net::ip::address_v4::loopback(), address->port);
  beast::error_code ec = state->run([&](auto handler) {
    beast::get_lowest_layer(state->ws).async_connect(endpoint, std::move(handler));
  });
  if (!ec) {
    // The Host header names the peer actually connected to.
    const std::string host = "127.0.0.1:" + std::to_string(address->port);
    ec = state->run([&](auto handler) {
      state->ws.async_handshake(host, address->target, std::move(handler));
    });
  }
  if (ec) return failure(std::string(kPageConnectFailed) + ec.message());
  state->ws.text(true);
  state->open = true;
  return CdpSession(std::move(state));
}

Result<Json> cdp_session_call(CdpSession& session, std::uint64_t id, std::string_view method,
                              const Json& params) {
  CdpSession::State& state = session.state();

  if (!state.open) {
    return failure(std::string(kThemeCommandSendFailed) +
                   beast::error_code(net::error::not_connected).message());
  }
  std::string command;
  try {
    command = Json{{"id", id}, {"method", method}, {"params", params}}.dump();
  } catch (const Json::exception& e) {  // text that is not UTF-8
    return call_failure(state, kThemeCommandSendFailed, e.what());
  }
  beast::error_code ec = state.run(
      [&](auto handler) { state.ws.async_write(net::buffer(command), std::move(handler)); });
  if (ec) return call_failure(state, kThemeCommandSendFailed, ec.message());

  while (true) {
    beast::flat_buffer buffer;
    ec = state.run([&](auto handler) { state.ws.async_read(buffer, std::move(handler)); });
    if (ec) return call_failure(state, kThemeCommandReadFailed, ec.message());
    // Ping, pong and close are answered inside the read; a data message that
    // is not text is not a reply.
    if (!state.ws.got_text()) continue;

    Json value;
    try {
      value = Json::parse(beast::buffers_to_string(buffer.data()));
    } catch (const Json::exception& e) {
      return call_failure(state, kThemeCommandParseFailed, e.what());
    }
    if (!value.is_object()) continue;
    auto found = value.find("id");
    // 10.0 or -10 is not the unsigned id 10.
    if (found == value.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() != id) {
      continue;
    }
    if (auto error = value.find("error"); error != value.end()) {
      return call_failure(state, kThemeCommandRefused, error->dump());
    }
    return value;
  }
}

void close_cdp_session(CdpSession& session) {
  CdpSession::State& state = session.state();
  if (!state.open) return;
  // Written on the TCP stream rather than through async_close, which would
  // also wait for the page's answering close frame.
  (void)state.run([&](auto handler) {
    net::async_write(beast::get_lowest_layer(state.ws), net::buffer(kCloseFrame),
                     std::move(handler));
  });
  state.drop();
}

void abort_cdp_session(CdpSession& session) {
  if (session.state().open) session.state().drop();
}

}  // namespace helmwise
