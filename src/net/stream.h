// A connection to a server as the WebSocket and HTTP clients need it.
//
// net_stream stacks TCP -> optional HTTP CONNECT tunnel (proxy chosen from the
// environment) -> optional TLS behind one read / write / shutdown interface,
// and keeps an input buffer from which the layers above parse in place.
//
// Threads:
//  - One reader thread: stream_read, stream_fill, stream_read_header and the
//    input buffer accessors.
//  - Any number of writers: stream_write. A layer whose messages must not
//    interleave (the WebSocket client) holds write_lock() for a whole
//    message; a layer with one writer (HTTP) need not take it.
//  - stream_shutdown, stream_interrupt_read and closed() from any thread, once stream_connect has
//    returned.
//  - Destruction (stream_close) by the owner, after every other thread is
//    done with the stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"
#include "net/tcp.h"
#include "net/tls.h"

namespace tolvex {

inline constexpr int64_t kStreamWriteTimeoutMs = 30000;
inline constexpr size_t kHeaderSizeLimit = 65536;
inline constexpr size_t kInputFirstCapacity = 32768;
inline constexpr size_t kInputMaxCapacity = 4325376;  // 4 MiB plus 128 KiB
inline constexpr size_t kInputFreeWanted = 16384;

class net_stream {
 public:
  // Not connected yet; last_received is now.
  net_stream();
  // stream_close: shuts down, frees the TLS session, closes the socket and
  // frees the buffer.
  ~net_stream();
  net_stream(const net_stream&) = delete;
  net_stream& operator=(const net_stream&) = delete;

  // Held by a writer for the whole of one message (any thread).
  Mutex& write_lock() { return write_lock_; }
  // Set by stream_shutdown; tested before writes and between frames.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Monotonic ms of the last bytes received (creation time until then).
  int64_t last_received() const { return last_received_.load(std::memory_order_relaxed); }

  // Input buffer (reader thread). Unread bytes may be changed in place (the
  // WebSocket reader unmasks payloads there); they stay where they are until
  // the next stream_fill, so pointers into them live until then.
  uint8_t* unread_data() { return buf_.get() + read_pos_; }
  size_t unread_size() const { return end_ - read_pos_; }
  // Marks n unread bytes as consumed (n <= unread_size()).
  void consume(size_t n) { read_pos_ += n; }
  // Frees the input buffer and empties it (reader thread, or any thread once
  // the reader has stopped).
  void release_buffer();

 private:
  friend Status stream_connect(net_stream&, bool, std::string_view, std::string_view, int64_t);
  friend Result<size_t> stream_read(net_stream&, void*, size_t, int64_t, bool*);
  friend Status stream_write(net_stream&, const void*, size_t);
  friend bool stream_end_was_clean(const net_stream&);
  friend Result<bool> stream_fill(net_stream&, int64_t);
  friend void stream_shutdown(net_stream&);
  friend void stream_interrupt_read(net_stream&);

  void empty_buffer() { read_pos_ = end_ = 0; }

  // Set by stream_connect before the stream is shared; constant afterwards.
  tcp_conn_ptr conn_;
  tls_session_ptr tls_;  // destroyed before conn_ (declared after)

  Mutex write_lock_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> last_received_;

  // Input buffer: [read_pos_, end_) is received and not consumed. Reader only.
  std::unique_ptr<uint8_t[]> buf_;
  size_t read_pos_ = 0;
  size_t end_ = 0;
  size_t capacity_ = 0;
};

using net_stream_ptr = std::unique_ptr<net_stream>;

// Allocates a stream and connects it with the deadline now + timeout_ms.
// The HTTP client opens its connections this way.
Result<net_stream_ptr> stream_open(bool use_tls, std::string_view host, std::string_view port,
                                   int64_t timeout_ms);

// Chooses a proxy from the environment, dials it or the target, tunnels with
// CONNECT when proxied, empties the input buffer and, when use_tls, runs the
// TLS handshake with host as server name. deadline is monotonic ms.
Status stream_connect(net_stream& stream, bool use_tls, std::string_view host, std::string_view port,
                      int64_t deadline);

// A byte count; 0 with *would_block set when nothing arrived within
// timeout_ms; 0 with *would_block clear at end of stream.
Result<size_t> stream_read(net_stream& stream, void* buf, size_t len, int64_t timeout_ms, bool* would_block);

// After stream_read reported the end of stream: whether it was a clean end.
// Plain TCP has nothing more to tell (true); over TLS only an end announced
// with close_notify is clean.
bool stream_end_was_clean(const net_stream& stream);

// Writes everything or fails (30 s write time-out over plain TCP).
Status stream_write(net_stream& stream, const void* data, size_t len);

// Reads more into the input buffer: true when bytes were added, false on
// time-out; an error at end of stream or when the buffer is at its cap.
Result<bool> stream_fill(net_stream& stream, int64_t timeout_ms);

// Length of the header at the read position through its blank line (CR LF
// CR LF). The caller consumes it. At most 65536 bytes are buffered without
// the blank line.
Result<size_t> stream_read_header(net_stream& stream, int64_t deadline);

// Any thread: sets closed and shuts the socket down, waking the reader.
void stream_shutdown(net_stream& stream);

// The read in progress, or the next one, reports that nothing came (as at
// its time-out) at once; the connection stays open. Allocates nothing.
void stream_interrupt_read(net_stream& stream);

// The status code of a response header: 0 unless it starts with "HTTP/",
// else the decimal number after the first space.
int header_status_code(std::string_view header);

// Whether one of the comma-separated items of a header value, trimmed of
// spaces and tabs and shorter than 64 bytes, equals token ignoring ASCII case.
bool header_has_token(std::string_view value, std::string_view token);

}  // namespace tolvex
