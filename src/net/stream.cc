/*
 * Opens a connection for the clients above and moves bytes over it. stream_connect asks proxy_for,
 * with the process environment, whether to go through a proxy, then dials the proxy or the target.
 * When proxied, open_tunnel sends CONNECT before any TLS exists, so its write and header read take
 * the plain TCP paths. Only after that does the TLS handshake run with the target host as server
 * name. Reads go through the input buffer: stream_fill compacts or grows it and appends, and
 * stream_read_header scans it for the blank line that ends a header.
 */
#include "net/stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/clock.h"
#include "base/wipe.h"
#include "net/proxy.h"

namespace tolvex {

namespace {

// A consumed prefix longer than this is moved out even when the tail still has room, so a
// long-lived buffer does not keep dragging dead bytes.
constexpr size_t kCompactBeyond = 65536;

// Never below 1 ms: tcp_dial treats a timeout of 0 or less as its default dial timeout, so an
// expired deadline passed as 0 would wait longer, not shorter.
int64_t time_left(int64_t deadline) { return std::max<int64_t>(1, deadline - monotonic_ms()); }

// An IPv6 literal such as "::1" becomes "[::1]" so that a ":port" can follow it; names and IPv4
// addresses are left as they are.
std::string bracketed(std::string_view host) {
  std::string out(host);
  if (host.find(':') != std::string_view::npos) {
    out.insert(out.begin(), '[');
    out.push_back(']');
  }
  return out;
}

Status open_tunnel(net_stream& stream, const proxy_setting& proxy, std::string_view host, std::string_view port,
                   int64_t deadline) {
  const std::string target = bracketed(host) + ":" + std::string(port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization.str() + "\r\n";
  request += "\r\n";
  Status sent = stream_write(stream, request.data(), request.size());
  // The request may carry the Proxy-Authorization credentials, so it is wiped whether or not the
  // write succeeded.
  secure_wipe(request);
  if (!sent.ok()) return sent;
  auto header = stream_read_header(stream, deadline);
  if (!header.ok()) return header.status();
  const int status = header_status_code(
      std::string_view(reinterpret_cast<const char*>(stream.unread_data()), *header));
  stream.consume(*header);
  const std::string name = proxy.host + ":" + proxy.port;
  if (status != 200) return Status::Fail("proxy " + name + " refused the tunnel (HTTP " + std::to_string(status) + ")");
  // stream_connect empties the input buffer after the tunnel, so bytes sent past the 200 response
  // would otherwise be dropped without notice.
  if (stream.unread_size() > 0) {
    return Status::Fail("proxy " + name + " sent " + std::to_string(stream.unread_size()) +
                        " unexpected byte(s) after its CONNECT response");
  }
  return Status::Ok();
}

}  // namespace

// last_received starts at creation, so idle time can be measured before any byte has arrived.
net_stream::net_stream() : last_received_(monotonic_ms()) {}

net_stream::~net_stream() {
  stream_shutdown(*this);
  tls_.reset();
  conn_.reset();
}

void net_stream::release_buffer() {
  buf_.reset();
  read_pos_ = end_ = capacity_ = 0;
}

// The deadline is fixed once, covering proxy, tunnel and handshake together; on failure the
// unique_ptr destroys the half-built stream.
Result<net_stream_ptr> stream_open(bool use_tls, std::string_view host, std::string_view port,
                                   int64_t timeout_ms) {
  auto stream = std::make_unique<net_stream>();
  Status st = stream_connect(*stream, use_tls, host, port, monotonic_ms() + timeout_ms);
  if (!st.ok()) return st;
  return stream;
}

Status stream_connect(net_stream& stream, bool use_tls, std::string_view host, std::string_view port,
                      int64_t deadline) {
  auto proxy = proxy_for(use_tls, host, port, process_env());
  if (!proxy.ok()) return proxy.status();
  const bool tunnel = proxy->has_value();
  // When tunneling, the TCP connection goes to the proxy. TLS is still negotiated with host, end
  // to end through the tunnel.
  auto conn = tunnel ? tcp_dial((*proxy)->host, (*proxy)->port, time_left(deadline))
                     : tcp_dial(host, port, time_left(deadline));
  if (!conn.ok()) return conn.status();
  stream.conn_ = std::move(conn).value();
  if (tunnel) {
    Status st = open_tunnel(stream, **proxy, host, port, deadline);
    if (!st.ok()) {
      // Dropping conn_ on failure leaves the stream unconnected, so later reads and writes report
      // kClosedConnText.
      stream.conn_.reset();
      return st;
    }
  }
  // Puts read_pos_ and end_ back at 0; after a tunnel both still point past the consumed CONNECT
  // response.
  stream.empty_buffer();
  if (use_tls) {
    auto session = tls_client_handshake(*stream.conn_, host, time_left(deadline));
    if (!session.ok()) {
      stream.conn_.reset();
      return session.status();
    }
    stream.tls_ = std::move(session).value();
  }
  return Status::Ok();
}

Result<size_t> stream_read(net_stream& stream, void* buf, size_t len, int64_t timeout_ms, bool* would_block) {
  *would_block = false;
  if (!stream.conn_) return Error{kClosedConnText, 0};
  if (stream.tls_) return tls_read(*stream.tls_, buf, len, timeout_ms, would_block);
  // On plain TCP, a wait result of 0 is a time-out or stream_interrupt_read, reported as
  // would_block. A recv of 0 bytes after readiness is end of stream.
  const int ready = tcp_wait(*stream.conn_, false, timeout_ms);
  if (ready == 0) {
    *would_block = true;
    return size_t(0);
  }
  if (ready < 0) return Error{kClosedConnText, 0};
  return tcp_read(*stream.conn_, buf, len);
}

bool stream_end_was_clean(const net_stream& stream) {
  return !stream.tls_ || tls_ended_with_close_notify(*stream.tls_);
}

Status stream_write(net_stream& stream, const void* data, size_t len) {
  if (!stream.conn_) return Status::Fail(kClosedConnText);
  if (stream.tls_) return tls_write(*stream.tls_, data, len);
  return tcp_write(*stream.conn_, data, len, kStreamWriteTimeoutMs);
}

Result<bool> stream_fill(net_stream& stream, int64_t timeout_ms) {
  if (stream.unread_size() == 0) {
    stream.empty_buffer();
  } else if (stream.read_pos_ > kCompactBeyond ||
             (stream.read_pos_ > 0 && stream.capacity_ - stream.end_ < kInputFreeWanted)) {
    std::memmove(stream.buf_.get(), stream.unread_data(), stream.unread_size());
    stream.end_ -= stream.read_pos_;
    stream.read_pos_ = 0;
  }
  if (stream.capacity_ - stream.end_ < kInputFreeWanted) {
    if (stream.capacity_ >= kInputMaxCapacity) return Error{"websocket: read limit exceeded", 0};
    // Capacities run 32768, 65536 and so on up to 4194304, then min(8388608, 4325376) = 4325376.
    // At that cap, a lack of 16384 free bytes is an error.
    const size_t grown = stream.capacity_ == 0 ? kInputFirstCapacity
                                               : std::min(stream.capacity_ * 2, kInputMaxCapacity);
    // nothrow turns allocation failure into an error result instead of an exception.
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[grown]);
    if (!bigger) return Error{"websocket: out of memory for the read buffer", 0};
    if (stream.end_ > 0) std::memcpy(bigger.get(), stream.buf_.get(), stream.end_);
    stream.buf_ = std::move(bigger);
    stream.capacity_ = grown;
  }
  bool would_block = false;
  auto n = stream_read(stream, stream.buf_.get() + stream.end_, stream.capacity_ - stream.end_, timeout_ms,
                       &would_block);
  if (!n.ok()) return n.error();
  if (*n == 0 && would_block) return false;
  if (*n == 0) return Error{"websocket: close 1006 (abnormal closure): unexpected EOF", 0};
  stream.end_ += *n;
  stream.last_received_.store(monotonic_ms(), std::memory_order_relaxed);
  return true;
}

Result<size_t> stream_read_header(net_stream& stream, int64_t deadline) {
  static constexpr std::string_view kBlankLine = "\r\n\r\n";
  size_t scanned = 0;  // offset from the read position already searched
  for (;;) {
    const std::string_view unread(reinterpret_cast<const char*>(stream.unread_data()), stream.unread_size());
    // The search restarts 3 bytes before the old end, so a blank line split across two fills is
    // still found. For example, data ending in "\r\n\r" is matched once the final "\n" arrives.
    const size_t from = scanned >= 3 ? scanned - 3 : 0;
    const size_t at = unread.find(kBlankLine, from);
    if (at != std::string_view::npos) return at + kBlankLine.size();
    scanned = unread.size();
    if (unread.size() > kHeaderSizeLimit) return Error{"websocket: bad handshake (response header too large)", 0};
    const int64_t now = monotonic_ms();
    if (now >= deadline) return Error{"websocket: handshake timeout", 0};
    auto filled = stream_fill(stream, deadline - now);
    // A fill that timed out returns false and loops back to the deadline check. Every fill error,
    // the read cap included, is reported as EOF here.
    if (!filled.ok()) return Error{"websocket: bad handshake (unexpected EOF)", 0};
  }
}

void stream_shutdown(net_stream& stream) {
  // Only the first caller reaches tcp_shutdown, so the destructor's call after an explicit
  // shutdown does nothing.
  if (stream.closed_.exchange(true, std::memory_order_acq_rel)) return;
  if (stream.conn_) tcp_shutdown(*stream.conn_);
}

void stream_interrupt_read(net_stream& stream) {
  if (stream.conn_) tcp_interrupt_read(*stream.conn_);
}

int header_status_code(std::string_view header) {
  if (header.substr(0, 5) != "HTTP/") return 0;
  const size_t space = header.find(' ');
  if (space == std::string_view::npos) return 0;
  int code = 0;
  // At most nine digits, so the code stays at or below 999999999 and fits in an int. "HTTP/1.1 407
  // Proxy..." gives 407, and "HTTP/1.1 OK" gives 0.
  for (size_t i = space + 1, digits = 0; i < header.size() && digits < 9; ++i, ++digits) {
    if (header[i] < '0' || header[i] > '9') break;
    code = code * 10 + (header[i] - '0');
  }
  return code;
}

bool header_has_token(std::string_view value, std::string_view token) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  while (true) {
    // Without a comma the whole rest is one item, so an empty value matches only an empty token.
    // For example, "keep-alive, Upgrade" matches "upgrade" on its second item.
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    if (item.size() < 64 && item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace tolvex
