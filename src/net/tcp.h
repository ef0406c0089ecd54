// TCP connections: the agent's only use of sockets.
//
// A tcp_conn wraps one non-blocking, close-on-exec TCP socket behind
// blocking-looking calls that take time-outs and report fixed error texts
// ("read: %s", "use of closed network connection", ...). A wait is one poll
// for its whole time: tcp_shutdown from another thread wakes it through
// shutdown(2), and tcp_interrupt_read through the connection's wake-up
// descriptor, so an idle connection costs no wake-ups. Descriptors are created
// under fd_lock() so a forked child never inherits one that is not yet
// close-on-exec.
//
// Threads: tcp_shutdown may be called from any thread. One thread reads and
// one thread writes at a time (the stream layer above serialises writers);
// the owner destroys the connection after every other user is done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/unique_fd.h"

namespace tolvex {

inline constexpr int64_t kDefaultDialTimeoutMs = 15000;
inline constexpr int64_t kWaitSliceMs = 200;
inline constexpr size_t kReadSizeCap = size_t(1) << 30;
inline constexpr size_t kWriteChunk = 65536;
inline constexpr int64_t kReadBlockWaitMs = 1000;
inline constexpr const char* kClosedConnText = "use of closed network connection";
inline constexpr const char* kLocalListenAddress = "127.6.6.6";
inline constexpr int kLocalListenBacklog = 16;

// One connected socket. Destroying it is tcp_close: shut down if not yet
// done, then close the descriptor.
class tcp_conn {
 public:
  explicit tcp_conn(UniqueFd fd);
  ~tcp_conn();
  tcp_conn(const tcp_conn&) = delete;
  tcp_conn& operator=(const tcp_conn&) = delete;

  int fd() const { return fd_.get(); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  friend void tcp_shutdown(tcp_conn& conn);
  friend void tcp_interrupt_read(tcp_conn& conn);
  friend int tcp_wait(tcp_conn& conn, bool for_write, int64_t timeout_ms);
  const UniqueFd fd_;  // constant after construction
  // An eventfd that ends a read wait early; none when the system refused
  // one, and read waits then look at interrupted_ in short slices.
  const UniqueFd wake_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> interrupted_{false};
};

using tcp_conn_ptr = std::unique_ptr<tcp_conn>;

// Resolves host and tries each address until the deadline (start plus
// timeout_ms; 15000 ms when timeout_ms <= 0) covering all of them.
Result<tcp_conn_ptr> tcp_dial(std::string_view host, std::string_view port, int64_t timeout_ms);

// 1 when ready (readable, or writable when for_write), 0 on time-out or, for a
// read wait, after tcp_interrupt_read; -1 when the connection was shut down or
// polling failed.
int tcp_wait(tcp_conn& conn, bool for_write, int64_t timeout_ms);

// Any thread: the read wait in progress, or the next one, returns 0 at once
// as if it had timed out. Allocates nothing (it may run inside the
// out-of-memory handler). The reader thread is the only read waiter, so the
// interruption reaches it and never a writer.
void tcp_interrupt_read(tcp_conn& conn);

// Byte count, 0 at end of stream. Waits (1000 ms at a time) while the socket
// would block. At most 1 GiB per call.
Result<size_t> tcp_read(tcp_conn& conn, void* buf, size_t len);

// Writes everything or fails; waits for writability at most timeout_ms each
// time the socket would block. A length of 0 succeeds at once.
Status tcp_write(tcp_conn& conn, const void* data, size_t len, int64_t timeout_ms);

// Marks the connection closed (only the first call acts) and shuts down both
// directions, waking any thread blocked on it within one wait slice.
void tcp_shutdown(tcp_conn& conn);

// A listening socket on 127.6.6.6 for the local pairing page.
class tcp_listener {
 public:
  explicit tcp_listener(UniqueFd fd) : fd_(std::move(fd)) {}
  tcp_listener(const tcp_listener&) = delete;
  tcp_listener& operator=(const tcp_listener&) = delete;

  int fd() const { return fd_.get(); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Any thread: a pending tcp_accept returns none within one slice.
  void stop() { stopped_.store(true, std::memory_order_release); }

 private:
  const UniqueFd fd_;
  std::atomic<bool> stopped_{false};
};

using tcp_listener_ptr = std::unique_ptr<tcp_listener>;

// Binds 127.6.6.6 on a port the system chooses and writes it to *port.
Result<tcp_listener_ptr> tcp_listen_local(uint16_t* port);

// A new connection, or none on time-out, a stopped listener or an accept
// error other than interrupted / would-block / aborted.
tcp_conn_ptr tcp_accept(tcp_listener& listener, int64_t timeout_ms);

// The address text of a listener (or of none): "127.6.6.6".
inline const char* tcp_listener_address(const tcp_listener* /*listener*/) { return kLocalListenAddress; }

}  // namespace tolvex
