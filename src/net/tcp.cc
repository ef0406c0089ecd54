/*
 * Dials, waits on, reads, writes and listens on TCP sockets. Every socket is non-blocking and
 * close-on-exec and is created, or accepted, while holding fd_lock. tcp_dial resolves the name,
 * tries each address in turn against one deadline, and returns the first connection with
 * TCP_NODELAY or else the first failure's message. A tcp_conn holds a closed flag and an eventfd
 * wake-up descriptor, plus an interrupted flag used when that descriptor is missing. tcp_shutdown
 * sets the flag and calls shutdown(2), which wakes every poll on the socket; tcp_interrupt_read
 * wakes only a read wait.
 */
#include "net/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/clock.h"
#include "base/mutex.h"
#include "sys/errors.h"

namespace tolvex {

namespace {

Error net_error(std::string message) { return Error{std::move(message), 0}; }

// Poll one descriptor for at most ms, retrying interruptions with the time
// left. 1 ready, 0 time-out, -1 failure.
int poll_until(int fd, short events, int64_t deadline) {
  for (;;) {
    // The deadline is absolute. An expired one still polls once with 0, and the cap keeps the
    // value inside poll's int argument.
    int64_t left = std::max<int64_t>(0, deadline - monotonic_ms());
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, int(std::min<int64_t>(left, INT32_MAX)));
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

std::string address_text(const addrinfo* ai) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (ai->ai_family == AF_INET6) return std::string("[") + host + "]:" + serv;
  return std::string(host) + ":" + serv;
}

UniqueFd new_socket(int family, int type, int protocol, int* err) {
  MutexLock lock(fd_lock());
  int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  *err = fd < 0 ? errno : 0;
  return UniqueFd(fd);
}

// One connect attempt. Returns the connected socket, or the message for this
// address.
Result<UniqueFd> dial_one(const addrinfo* ai, int64_t deadline) {
  const std::string addr = address_text(ai);
  int err = 0;
  UniqueFd fd = new_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, &err);
  if (!fd) return net_error("dial tcp " + addr + ": socket: " + errno_text(err));
  int r;
  do {
    r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
  } while (r != 0 && errno == EINTR);
  if (r == 0 || errno == EISCONN) return fd;
  if (errno != EINPROGRESS && errno != EALREADY) {
    return net_error("dial tcp " + addr + ": connect: " + errno_text(errno));
  }
  // A non-blocking connect finishes when the socket becomes writable; SO_ERROR then says whether
  // it succeeded.
  int ready = poll_until(fd.get(), POLLOUT, deadline);
  if (ready == 0) return net_error("dial tcp " + addr + ": i/o timeout");
  if (ready < 0) return net_error("dial tcp " + addr + ": connect: " + errno_text(errno));
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) return net_error("dial tcp " + addr + ": connect: " + errno_text(so_error));
  return fd;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

Result<AddrInfoPtr> resolve(std::string_view host, std::string_view port) {
  const std::string h(host), p(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &list);
  // Ownership is taken at once, so the list is freed on every return path.
  AddrInfoPtr owned(list);
  if (rc == EAI_NONAME || rc == EAI_NODATA || (rc == 0 && list == nullptr)) {
    return net_error("dial tcp: lookup " + h + ": no such host");
  }
  if (rc != 0) return net_error("dial tcp: lookup " + h + ": " + ::gai_strerror(rc));
  return owned;
}

}  // namespace

Result<tcp_conn_ptr> tcp_dial(std::string_view host, std::string_view port, int64_t timeout_ms) {
  const int64_t start = monotonic_ms();
  auto addrs = resolve(host, port);
  if (!addrs.ok()) return addrs.error();
  // The deadline counts from before resolution and is shared by all addresses, so a slow first
  // address eats into the time left for the later ones.
  const int64_t deadline = start + (timeout_ms > 0 ? timeout_ms : kDefaultDialTimeoutMs);
  std::optional<Error> first_failure;
  for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = dial_one(ai, deadline);
    if (fd.ok()) {
      int one = 1;
      ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<tcp_conn>(std::move(fd).value());
    }
    // Only the first address's message is kept; later failures are dropped.
    if (!first_failure) first_failure = fd.error();
  }
  if (first_failure) return *first_failure;
  return net_error("dial tcp: connection failed");
}

namespace {

// Without a wake-up descriptor an interruption is seen at the next slice.
constexpr int64_t kUnwakeableSliceMs = 250;

// If eventfd fails the descriptor is invalid, and read waits fall back to polling in slices.
UniqueFd new_wake_descriptor() { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void drain(int fd) {
  uint64_t count;
  // One read returns and resets the eventfd count, so several interruptions are consumed together.
  // The descriptor is non-blocking, so an empty count returns at once.
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// One poll for the whole wait: tcp_shutdown's shutdown(2) wakes it, and
// tcp_interrupt_read wakes a read wait through the wake-up descriptor (whose
// count keeps an interruption that came before the wait). Without that
// descriptor a read wait looks at the interruption flag between slices.
int wait_ready(tcp_conn& conn, int wake_fd, std::atomic<bool>* interrupted, bool for_write,
               int64_t timeout_ms) {
  const int64_t deadline = monotonic_ms() + std::max<int64_t>(0, timeout_ms);
  // Writes and tcp_read's own wait pass no flag and so cannot be interrupted. With 1 passed as the
  // poll count, the unused wake-up entry is ignored.
  const bool wakeable = interrupted != nullptr && wake_fd >= 0;
  for (;;) {
    if (conn.closed()) return -1;
    if (interrupted != nullptr && !wakeable && interrupted->exchange(false)) return 0;
    const int64_t left = std::max<int64_t>(0, deadline - monotonic_ms());
    pollfd p[2] = {{conn.fd(), short(for_write ? POLLOUT : POLLIN), 0}, {wake_fd, POLLIN, 0}};
    // Unwakeable read waits sleep in 250 ms slices and check the flag between them. With 1000 ms
    // left, that is four slices and then a 0 ms poll that reports the time-out.
    const int64_t slice = interrupted != nullptr && !wakeable ? std::min(left, kUnwakeableSliceMs) : left;
    int r = ::poll(p, wakeable ? 2 : 1, int(std::min<int64_t>(slice, INT32_MAX)));
    // Any event on the socket, including the one shutdown(2) raises, counts as ready unless the
    // connection has been closed.
    if (r > 0 && p[0].revents != 0) return conn.closed() ? -1 : 1;
    if (r > 0) {
      drain(wake_fd);
      return 0;
    }
    if (r < 0 && errno != EINTR) return -1;
    // A slice that ended early loops; only a poll made with no time left reports the time-out.
    if (r == 0 && left == 0) return 0;
  }
}

}  // namespace

tcp_conn::tcp_conn(UniqueFd fd) : fd_(std::move(fd)), wake_(new_wake_descriptor()) {}

int tcp_wait(tcp_conn& conn, bool for_write, int64_t timeout_ms) {
  return wait_ready(conn, conn.wake_.get(), for_write ? nullptr : &conn.interrupted_, for_write, timeout_ms);
}

void tcp_interrupt_read(tcp_conn& conn) {
  if (!conn.wake_) {
    conn.interrupted_.store(true);
    return;
  }
  const uint64_t one = 1;
  // The count stays in the eventfd until a read wait drains it, so an interruption sent before the
  // wait still ends that wait.
  while (::write(conn.wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Result<size_t> tcp_read(tcp_conn& conn, void* buf, size_t len) {
  len = std::min(len, kReadSizeCap);
  while (!conn.closed()) {
    ssize_t n = ::recv(conn.fd(), buf, len, 0);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Not wakeable: an interruption stays for the caller's next wait.
      if (wait_ready(conn, -1, nullptr, false, kReadBlockWaitMs) < 0) break;
      continue;
    }
    return net_error("read: " + errno_text(errno));
  }
  return net_error(kClosedConnText);
}

Status tcp_write(tcp_conn& conn, const void* data, size_t len, int64_t timeout_ms) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < len) {
    if (conn.closed()) return Status::Fail(kClosedConnText);
    // MSG_NOSIGNAL turns a write to a reset peer into an error instead of SIGPIPE.
    ssize_t n = ::send(conn.fd(), p + done, std::min(len - done, kWriteChunk), MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n == 0) return Status::Fail("write: " + errno_text(EIO));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Status::Fail("write: " + errno_text(errno));
    // timeout_ms applies to each stall, not to the whole write.
    int w = tcp_wait(conn, true, timeout_ms);
    if (w == 0) return Status::Fail("i/o timeout");
    if (w < 0) return Status::Fail(kClosedConnText);
  }
  return Status::Ok();
}

void tcp_shutdown(tcp_conn& conn) {
  // Only the first call shuts down. The descriptor stays open until its UniqueFd is destroyed, so
  // pollers in other threads see an event rather than a closed descriptor.
  if (!conn.closed_.exchange(true, std::memory_order_acq_rel)) ::shutdown(conn.fd(), SHUT_RDWR);
}

tcp_conn::~tcp_conn() { tcp_shutdown(*this); }

Result<tcp_listener_ptr> tcp_listen_local(uint16_t* port) {
  int err = 0;
  UniqueFd fd = new_socket(AF_INET, SOCK_STREAM, 0, &err);
  if (!fd) return net_error("socket: " + errno_text(err));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ::inet_pton(AF_INET, kLocalListenAddress, &addr.sin_addr);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose, and getsockname reads the chosen port back; *port is set only
  // on success.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), kLocalListenBacklog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return net_error(std::string("listen ") + kLocalListenAddress + ": " + errno_text(errno));
  }
  *port = ntohs(addr.sin_port);
  return std::make_unique<tcp_listener>(std::move(fd));
}

tcp_conn_ptr tcp_accept(tcp_listener& listener, int64_t timeout_ms) {
  const int64_t deadline = monotonic_ms() + std::max<int64_t>(0, timeout_ms);
  for (;;) {
    if (listener.stopped()) return nullptr;
    const int64_t left = std::max<int64_t>(0, deadline - monotonic_ms());
    pollfd p{listener.fd(), POLLIN, 0};
    // Polling in slices of kWaitSliceMs lets a stopped listener be noticed while waiting.
    int r = ::poll(&p, 1, int(std::min(left, kWaitSliceMs)));
    if (r < 0 && errno != EINTR) return nullptr;
    if (r == 0 && left == 0) return nullptr;
    if (r <= 0 || listener.stopped()) continue;
    int fd;
    int err;
    {
      MutexLock lock(fd_lock());
      fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      err = errno;
    }
    if (fd >= 0) return std::make_unique<tcp_conn>(UniqueFd(fd));
    // An interrupted call, no pending connection, or a connection aborted before it was accepted
    // leads to another try. Any other error returns nullptr.
    if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK && err != ECONNABORTED) return nullptr;
  }
}

}  // namespace tolvex
