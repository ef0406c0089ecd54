/*
 * Plays the server end of a WebSocket on loopback for the session tests. The constructor binds a
 * listener on a port the kernel picks. connect() accepts on a helper thread and answers the
 * upgrade while the client side dials through ws_dial, so it must run before any send or read,
 * since it sets conn_. The send methods build unmasked frames and write them whole. read()
 * collects bytes in input_ and take_frame() cuts complete frames out of it, unmasking the client's
 * frames. Binary frames carry a four-byte big-endian JSON length, then the JSON, then the payload;
 * binary_json and binary_payload split them on that layout.
 */
#include "ws_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "net/websocket_handshake.h"

namespace tolvex::testing {

namespace {

// Loops over partial sends; MSG_NOSIGNAL turns a closed connection into a failed send instead of a
// SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Four bytes, most significant first.
std::string be32(uint32_t n) {
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

}  // namespace

WsPeer::WsPeer() {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The zeroed port lets the kernel choose one; getsockname reads it back into port_.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener_.get(), 1);
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = std::to_string(ntohs(a.sin_port));
}

WebSocketPtr WsPeer::connect() {
  // Proxy settings are cleared so the dial goes straight to the loopback listener.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
  // The server side runs on its own thread because ws_dial blocks until the upgrade is answered.
  std::thread server([this] {
    conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string request;
    char buf[4096];
    // Reads until the blank line that ends the request headers.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn_.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, size_t(n));
    }
    // The accept value is computed from the client's key, so the dial's check passes.
    const std::string key = ws_header_value(request, "Sec-WebSocket-Key").value_or("");
    send_all(conn_.get(),
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " + ws_expected_accept(key) + "\r\n\r\n");
  });
  WsDialTarget target{false, "127.0.0.1", "127.0.0.1:" + port_, port_, "/ws/agent"};
  WsDialOutcome outcome;
  Result<WebSocketPtr> ws = ws_dial(target, "test-key", &outcome);
  server.join();
  // Returns nullptr when the dial failed.
  return ws.ok() ? std::move(ws).value() : nullptr;
}

void WsPeer::send_frame(uint8_t opcode, std::string_view payload) {
  // FIN is always set, and frames are never masked, as a server sends them.
  std::string frame(1, char(0x80 | opcode));
  // Lengths use 7, 16 or 64 bits; 300 bytes gives 126 followed by 0x01 0x2C.
  if (payload.size() < 126) {
    frame += char(payload.size());
  } else if (payload.size() < 65536) {
    frame += char(126);
    frame += char(payload.size() >> 8);
    frame += char(payload.size());
  } else {
    frame += char(127);
    // The upper 32 bits are always zero.
    frame += be32(0) + be32(uint32_t(payload.size()));
  }
  frame.append(payload);
  send_all(conn_.get(), frame);
}

void WsPeer::send_binary(std::string_view json, std::string_view payload) {
  // JSON length first, then the JSON, then the payload bytes.
  send_frame(kWsBinary, be32(uint32_t(json.size())) + std::string(json) + std::string(payload));
}

// The close payload is only the two-byte code, with no reason text.
void WsPeer::send_close(int code) { send_frame(kWsClose, std::string{char(code >> 8), char(code)}); }

void WsPeer::close_connection() { conn_.reset(); }

std::optional<PeerFrame> WsPeer::take_frame() {
  // Returns nothing until the whole frame is buffered, and leaves input_ untouched in that case.
  if (input_.size() < 2) return std::nullopt;
  const auto byte = [this](size_t i) { return uint8_t(input_[i]); };
  uint64_t length = byte(1) & 0x7f;
  size_t at = 2;
  if (length == 126) {
    if (input_.size() < 4) return std::nullopt;
    length = uint64_t(byte(2)) << 8 | byte(3);
    at = 4;
  } else if (length == 127) {
    if (input_.size() < 10) return std::nullopt;
    length = 0;
    for (size_t i = 2; i < 10; ++i) length = length << 8 | byte(i);
    at = 10;
  }
  const bool masked = byte(1) & 0x80;
  const size_t mask_at = at;
  if (masked) at += 4;
  if (input_.size() < at + length) return std::nullopt;
  PeerFrame frame{uint8_t(byte(0) & 0x0f), input_.substr(at, length)};
  // Each byte is XORed with mask byte i % 4.
  for (size_t i = 0; masked && i < frame.payload.size(); ++i) frame.payload[i] ^= input_[mask_at + i % 4];
  input_.erase(0, at + length);
  return frame;
}

// The deadline is on real time. Ping and pong frames are dropped unless want_control is set, so
// they are not seen later.
std::optional<PeerFrame> WsPeer::read(int64_t timeout_ms, bool want_control) {
  const int64_t deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    while (std::optional<PeerFrame> frame = take_frame()) {
      if (want_control || (frame->opcode != kWsPing && frame->opcode != kWsPong)) return frame;
    }
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0 || !conn_) return std::nullopt;
    pollfd p{conn_.get(), POLLIN, 0};
    // On a timeout or an interrupted poll the loop checks the deadline again.
    if (::poll(&p, 1, int(left)) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(conn_.get(), buf, sizeof buf, 0);
    // End of stream or a receive error ends the read with no frame.
    if (n <= 0) return std::nullopt;
    input_.append(buf, size_t(n));
  }
}

std::string WsPeer::read_json(int64_t timeout_ms) {
  std::optional<PeerFrame> frame = read(timeout_ms);
  if (!frame) return "";
  // Binary frames yield only their JSON part.
  return frame->opcode == kWsBinary ? binary_json(*frame) : frame->payload;
}

std::string binary_json(const PeerFrame& frame) {
  if (frame.payload.size() < 4) return "";
  const auto b = [&](size_t i) { return uint32_t(uint8_t(frame.payload[i])); };
  const uint32_t length = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  // substr clamps, so a length past the end yields the rest of the frame.
  return frame.payload.substr(4, length);
}

std::string binary_payload(const PeerFrame& frame) {
  // Whatever follows the four-byte length and the JSON is the payload.
  return frame.payload.size() < 4 ? "" : frame.payload.substr(4 + binary_json(frame).size());
}

}  // namespace tolvex::testing
