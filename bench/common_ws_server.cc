#include "bench/common_ws_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "bench/common_tls_layer.h"
#include "net/websocket_frame.h"
#include "net/websocket_handshake.h"

namespace tolvex::bench {
namespace {

// `complete_upgrade` fails once more than this many bytes are buffered without a blank line. The
// check runs before each fill, so the buffer can pass this limit by one read.
constexpr size_t kMaxUpgradeRequest = 16384;
// `fill` guarantees at least this much free space before each read; `in_` starts at twice this.
constexpr size_t kMinReadRoom = 65536;

// `strerror(errno)` reads the current errno, so this must be called right after the failing call.
Error errno_error(const char* what) { return Error{std::string(what) + ": " + std::strerror(errno)}; }

// The value of a header line, name compared without regard to case.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  // The search starts after the first CRLF, so the request line is never treated as a header.
  size_t pos = head.find("\r\n");
  // A CRLF at the very end of `head` ends the loop, since no line follows it.
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t line_start = pos + 2;
    size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = head.size();
    std::string_view line = head.substr(line_start, line_end - line_start);
    size_t colon = line.find(':');
    // The colon must sit exactly at `name.size()`. So "X-Sec-WebSocket-Key: v" has its colon at
    // 19, not 17, and does not match, and neither does a space before the colon.
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return value;
    }
    // `pos` lands on the next CRLF; when `line_end` was `head.size()`, the loop condition ends the
    // search.
    pos = line_end;
  }
  return std::nullopt;
}

// Loops over partial sends. `MSG_NOSIGNAL` turns a closed peer into an EPIPE error instead of a
// SIGPIPE.
Status send_all(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("send");
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return Status::Ok();
}

}  // namespace

LoopbackWsServer::LoopbackWsServer(UniqueFd listener, uint16_t port)
    : listener_(std::move(listener)), port_(port), in_(kMinReadRoom * 2) {}

LoopbackWsServer::~LoopbackWsServer() = default;

void LoopbackWsServer::use_tls(std::unique_ptr<BenchTlsLayer> tls) { tls_ = std::move(tls); }

Status LoopbackWsServer::write_all(const uint8_t* data, size_t length) {
  return tls_ ? tls_->send_all(data, length) : send_all(client_.get(), data, length);
}

void LoopbackWsServer::set_receive_timeout(int timeout_ms) {
  // Clamped to at least 1 ms, because a zero `SO_RCVTIMEO` means no timeout at all. Since
  // `wait_ms` is at least 1, a cache value of 0 never matches, and the first call always applies
  // the timeout.
  const int wait_ms = std::max(timeout_ms, 1);
  if (wait_ms == receive_timeout_ms_) return;
  timeval tv{};
  // For example, 1500 ms gives tv_sec 1 and tv_usec 500000.
  tv.tv_sec = wait_ms / 1000;
  tv.tv_usec = (wait_ms % 1000) * 1000;
  ::setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Caches the value so that repeated waits with the same timeout skip the setsockopt call.
  receive_timeout_ms_ = wait_ms;
}

Result<std::unique_ptr<LoopbackWsServer>> LoopbackWsServer::listen(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno_error("socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // With port 0 the kernel assigns a free port, which getsockname reports below.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return errno_error("bind");
  }
  if (::listen(fd.get(), 4) != 0) return errno_error("listen");
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return errno_error("getsockname");
  }
  return std::unique_ptr<LoopbackWsServer>(new LoopbackWsServer(std::move(fd), ntohs(address.sin_port)));
}

Status LoopbackWsServer::accept_client(int timeout_ms) {
  pollfd p{listener_.get(), POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0) return errno_error("poll");
  if (ready == 0) return Status::Fail("no agent connected within " + std::to_string(timeout_ms) + " ms");
  client_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!client_) return errno_error("accept");
  int one = 1;
  ::setsockopt(client_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A new client starts with an empty buffer. The cache is reset because the new socket has no
  // receive timeout yet.
  start_ = end_ = 0;
  receive_timeout_ms_ = 0;
  if (tls_) {
    // The socket timeout is set first, so the handshake's reads give up after `timeout_ms`.
    set_receive_timeout(timeout_ms);
    if (Status s = tls_->handshake(client_.get()); !s.ok()) return s;
  }
  return complete_upgrade(timeout_ms);
}

Status LoopbackWsServer::complete_upgrade(int timeout_ms) {
  size_t header_end;
  for (;;) {
    std::string_view buffered(reinterpret_cast<const char*>(in_.data() + start_), end_ - start_);
    header_end = buffered.find("\r\n\r\n");
    if (header_end != std::string_view::npos) break;
    if (buffered.size() > kMaxUpgradeRequest) return Status::Fail("upgrade request too long");
    bool timed_out = false;
    if (Status s = fill(timeout_ms, &timed_out); !s.ok()) return s;
    if (timed_out) return Status::Fail("no upgrade request");
  }
  std::string_view head(reinterpret_cast<const char*>(in_.data() + start_), header_end);
  auto key = header_value(head, "Sec-WebSocket-Key");
  if (!key) return Status::Fail("upgrade request without Sec-WebSocket-Key");
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + ws_expected_accept(*key) + "\r\n\r\n";
  // Skips the head and its blank line (4 bytes). Any frame bytes that came in the same read stay
  // buffered.
  start_ += header_end + 4;
  return write_all(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
}

// One read with a receive time-out set on the socket: a single system call
// per wait, the same as the plain TCP peer's blocking read.
Status LoopbackWsServer::fill(int timeout_ms, bool* timed_out) {
  *timed_out = false;
  // When the buffer is empty, reading restarts at offset 0 without copying anything.
  if (start_ == end_) start_ = end_ = 0;
  // Compacts before growing. With size 131072, `start_` 100000 and `end_` 120000, the free room is
  // 11072. The 20000 unread bytes move to the front, the room becomes 111072, and no resize is
  // needed.
  if (in_.size() - end_ < kMinReadRoom) {
    if (start_ > 0) {
      std::memmove(in_.data(), in_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (in_.size() - end_ < kMinReadRoom) in_.resize(in_.size() * 2);
  }
  set_receive_timeout(timeout_ms);
  if (tls_) {
    auto n = tls_->recv(in_.data() + end_, in_.size() - end_, timed_out);
    if (!n.ok()) return n.status();
    end_ += *n;
    return Status::Ok();
  }
  for (;;) {
    ssize_t n = ::recv(client_.get(), in_.data() + end_, in_.size() - end_, 0);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return Status::Ok();
    }
    // A zero-byte recv is end of stream and is treated as an error, not as a timeout.
    if (n == 0) return Status::Fail("the agent closed the connection");
    if (errno == EINTR) continue;
    // An expired `SO_RCVTIMEO` shows up as EAGAIN/EWOULDBLOCK and is reported as a timeout.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *timed_out = true;
      return Status::Ok();
    }
    return errno_error("recv");
  }
}

std::optional<LoopbackWsServer::FrameSize> LoopbackWsServer::complete_frame() const {
  const size_t have = end_ - start_;
  const uint8_t* p = in_.data() + start_;
  if (have < 2) return std::nullopt;
  size_t header = 2;
  // For example, a second byte of 0xFE means masked with length code 126. The 16-bit length
  // follows, so the header is 2+2+4 = 8 bytes.
  uint64_t length = p[1] & 0x7f;
  if (length == 126) {
    header += 2;
    if (have < header) return std::nullopt;
    length = (uint64_t{p[2]} << 8) | p[3];
  } else if (length == 127) {
    header += 8;
    if (have < header) return std::nullopt;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
  }
  if (p[1] & 0x80) header += 4;
  // An oversized frame is reported as soon as its header is readable, so `read` fails without
  // waiting to buffer the payload.
  if (length > kMaxIncomingFrame) return FrameSize{header, SIZE_MAX};
  if (have < header + length) return std::nullopt;
  return FrameSize{header, static_cast<size_t>(length)};
}

Result<std::optional<WsMessage>> LoopbackWsServer::read(int timeout_ms) {
  for (;;) {
    auto frame = complete_frame();
    if (frame && frame->payload == SIZE_MAX) return Error{"frame above the bench server's limit"};
    if (!frame) {
      bool timed_out = false;
      if (Status s = fill(timeout_ms, &timed_out); !s.ok()) return s.error();
      // On a timeout, a partial frame stays buffered for the next call.
      if (timed_out) return std::optional<WsMessage>();
      continue;
    }
    uint8_t* p = in_.data() + start_;
    const uint8_t first = p[0];
    const bool masked = p[1] & 0x80;
    const size_t payload_length = frame->payload;
    uint8_t* payload = p + frame->header;
    // The 4-byte masking key sits just before the payload, and the payload is unmasked in place
    // inside `in_`.
    if (masked) ws_mask(payload, payload_length, payload - 4, 0);
    // The frame is consumed before its opcode is checked, so the error returns below leave the
    // buffer past it.
    start_ += frame->header + payload_length;
    const uint8_t opcode = first & 0x0f;
    // This view points into `in_`, so a later fill, which may move or resize the buffer,
    // invalidates it.
    std::string_view text(reinterpret_cast<const char*>(payload), payload_length);
    if (!(first & 0x80)) return Error{"fragmented frame (the agent never fragments)"};
    if (opcode == kOpText || opcode == kOpBinary) return std::optional<WsMessage>(WsMessage{opcode, text});
    if (opcode == kOpPing) {
      std::string copy(text);
      if (Status s = send(kOpPong, copy); !s.ok()) return s.error();
      continue;
    }
    if (opcode == kOpPong) continue;
    if (opcode == kOpClose) {
      (void)send(kOpClose, text.substr(0, std::min<size_t>(2, text.size())));
      return Error{"the agent sent a close frame"};
    }
    return Error{"unexpected opcode " + std::to_string(opcode)};
  }
}

Status LoopbackWsServer::send(uint8_t opcode, std::string_view payload) {
  // Header size, for example: a 200-byte payload gives 204 - 200 = 4.
  const size_t header = server_frame_size(payload.size()) - payload.size();
  out_.resize(header + payload.size());
  // FIN is always set, since the server never fragments.
  out_[0] = static_cast<uint8_t>(0x80 | opcode);
  if (payload.size() < 126) {
    out_[1] = static_cast<uint8_t>(payload.size());
  } else if (payload.size() < 65536) {
    out_[1] = 126;
    out_[2] = static_cast<uint8_t>(payload.size() >> 8);
    out_[3] = static_cast<uint8_t>(payload.size());
  } else {
    out_[1] = 127;
    // The 64-bit length is written big-endian, most significant byte first.
    for (int i = 0; i < 8; ++i) out_[2 + i] = static_cast<uint8_t>(uint64_t{payload.size()} >> (56 - 8 * i));
  }
  if (!payload.empty()) std::memcpy(out_.data() + header, payload.data(), payload.size());
  return write_all(out_.data(), out_.size());
}

size_t LoopbackWsServer::server_frame_size(size_t payload) {
  // For example: 100 bytes gives 102, 1000 gives 1004, and 70000 gives 70010.
  return payload + (payload < 126 ? 2 : payload < 65536 ? 4 : 10);
}

// A client frame also carries the 4-byte masking key.
size_t LoopbackWsServer::client_frame_size(size_t payload) { return server_frame_size(payload) + 4; }

}  // namespace tolvex::bench
