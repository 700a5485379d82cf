/*
 * Plays the server end of a WebSocket over a loopback listener. serve() runs one connection from
 * start to end: it reads the HTTP request, answers the handshake, then loops over read_frame() and
 * sends back frames built by encode(). The replies come either from a fixed list indexed by
 * message number or from a callback. What serve() records is shared with the test through mutex_,
 * and the end of a connection is announced through cv_.
 */
#include "support/fake_websocket_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <utility>

namespace helmwise::test {
namespace {

using std::chrono::milliseconds;

// Bounds each read, and also how long an unanswered handshake is held open.
constexpr milliseconds kLongWait = std::chrono::seconds(30);

// The handshake proof of RFC 6455: the client's key with the protocol's fixed GUID appended,
// hashed with SHA-1 and written in base64. A client compares it with its own result and drops the
// connection on a mismatch.
std::string accept_key(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Base64 turns each started group of 3 bytes into 4 characters: 20 digest bytes make 7 groups,
  // so 28 characters, plus one for the NUL that EVP_EncodeBlock appends. The length it returns
  // leaves that NUL out.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
}

std::string encode(const WsFrame& frame) {
  std::string out;
  // 0x80 is the FIN bit: each message is sent as a single frame. The mask bit of the next byte
  // stays clear, as the protocol demands of a server.
  out += static_cast<char>(0x80 | frame.opcode);
  std::size_t n = frame.payload.size();
  // The length takes the shortest of three forms. 125 fits in the one byte; 300 becomes 126, 1, 44
  // (1 * 256 + 44); from 65536 on, 127 is followed by eight bytes, highest first.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  return out + frame.payload;
}

// One frame from the front of `buffer`, reading more as needed; nullopt when
// the client closes or the connection fails.
std::optional<WsFrame> read_frame(Connection& connection, std::string& buffer) {
  // Must succeed for a size before byte() looks at an index below it, since byte() does no waiting
  // of its own.
  auto need = [&](std::size_t size) {
    while (buffer.size() < size) {
      if (!connection.read_some(buffer, kLongWait)) return false;
    }
    return true;
  };
  if (!need(2)) return std::nullopt;
  // The cast keeps bytes from 0x80 up from turning negative, which would spoil the shifts below
  // where char is signed.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer[i]); };
  WsFrame frame;
  frame.opcode = byte(0) & 0x0f;
  frame.masked = (byte(1) & 0x80) != 0;
  std::uint64_t length = byte(1) & 0x7f;
  std::size_t offset = 2;
  if (length == 126 || length == 127) {
    std::size_t width = length == 126 ? 2 : 8;
    if (!need(offset + width)) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < width; ++i) length = (length << 8) | byte(offset + i);
    offset += width;
  }
  std::array<unsigned char, 4> mask{};
  if (frame.masked) {
    if (!need(offset + 4)) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) mask[i] = byte(offset + i);
    offset += 4;
  }
  if (!need(offset + length)) return std::nullopt;
  frame.payload = buffer.substr(offset, length);
  if (frame.masked) {
    // The mask repeats every four bytes, counted from the start of the payload, and a second XOR
    // with it restores the text.
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  }
  // Removes just this frame. Bytes of a following frame that arrived in the same read stay for the
  // next call.
  buffer.erase(0, offset + length);
  return frame;
}

}  // namespace

WsFrame ws_text(std::string payload) { return {1, std::move(payload)}; }
WsFrame ws_binary(std::string payload) { return {2, std::move(payload)}; }
WsFrame ws_ping(std::string payload) { return {9, std::move(payload)}; }
WsFrame ws_pong(std::string payload) { return {10, std::move(payload)}; }
WsFrame ws_close(std::string payload) { return {8, std::move(payload)}; }

FakeWebSocketServer::FakeWebSocketServer(std::vector<std::vector<WsFrame>> replies,
                                         int handshake_status)
    : replies_(std::move(replies)), handshake_status_(handshake_status) {
  listener_ = std::make_unique<Listener>([this](Connection& c) { serve(c); });
}

FakeWebSocketServer::FakeWebSocketServer(AnswerEach, Responder respond)
    : handshake_status_(101), respond_(std::move(respond)) {
  listener_ = std::make_unique<Listener>([this](Connection& c) { serve(c); });
}

// Stops the listener while the members that serve() uses still exist.
FakeWebSocketServer::~FakeWebSocketServer() { listener_->stop(); }

std::string FakeWebSocketServer::url(std::string_view host, std::string_view page) const {
  return "ws://" + std::string(host) + ":" + std::to_string(port()) + "/devtools/page/" +
         std::string(page);
}

bool FakeWebSocketServer::wait_closed(milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

std::optional<RecordedRequest> FakeWebSocketServer::handshake() const {
  std::lock_guard lock(mutex_);
  return handshake_;
}

std::vector<WsFrame> FakeWebSocketServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void FakeWebSocketServer::serve(Connection& connection) {
  // Closes the connection before setting the flag, so a test that returns from wait_closed() finds
  // it already closed. The flag is never reset: with several connections it tells that at least
  // one has ended.
  auto finish = [&] {
    connection.close();
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  };
  auto request = connection.read_request(kLongWait);
  if (!request) return finish();
  {
    std::lock_guard lock(mutex_);
    handshake_ = *request;
  }
  if (handshake_status_ == 0) {
    connection.sleep_for(kLongWait);
    return finish();
  }
  if (handshake_status_ != 101) {
    connection.send_all("HTTP/1.1 " + std::to_string(handshake_status_) + " " +
                        reason_phrase(handshake_status_) +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return finish();
  }
  connection.send_all(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept_key(request->header("Sec-WebSocket-Key").value_or("")) + "\r\n\r\n");

  // A reference to the connection's own buffer, so bytes it already holds beyond the request are
  // parsed as the first frames.
  std::string& buffer = connection.pending();
  std::size_t messages = 0;
  while (auto frame = read_frame(connection, buffer)) {
    {
      std::lock_guard lock(mutex_);
      received_.push_back(*frame);
    }
    if (frame->opcode == 8) break;
    // Control frames and continuations are recorded but neither answered nor counted, so a ping
    // between two messages does not shift the index into replies_.
    if (frame->opcode != 1 && frame->opcode != 2) continue;
    if (respond_) {
      for (const WsFrame& reply : respond_(request->path, frame->payload)) {
        if (!connection.send_all(encode(reply))) return finish();
      }
    } else if (messages < replies_.size()) {
      // The first data message gets replies_[0]. Once the list is used up, messages are still read
      // and recorded, without an answer.
      for (const WsFrame& reply : replies_[messages]) {
        if (!connection.send_all(encode(reply))) return finish();
      }
    }
    ++messages;
  }
  finish();
}

}  // namespace helmwise::test
