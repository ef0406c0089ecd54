/*
 * Measures plain TCP round trips on loopback. start() binds a listener to an ephemeral loopback
 * port, forks a child that runs serve() on it, connects, and returns the instance. run() keeps up
 * to `depth` requests outstanding and times each from its send to the read that completes its
 * answer. The destructor closes the socket, which ends the child, and then reaps it.
 */
#include "bench/rpc_pingpong.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "bench/common_measure.h"

namespace tolvex::bench {
namespace {

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
Error errno_error(const char* what) { return Error{std::string(what) + ": " + std::strerror(errno)}; }

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error here instead of a SIGPIPE that would kill
    // the process.
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The echo side: answers each complete request as soon as it is there.
[[noreturn]] void serve(int listener, size_t request_size, size_t answer_size) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) _exit(1);
  set_nodelay(fd);
  std::vector<char> answer(answer_size, 'a');
  // After each pass fewer than request_size bytes stay buffered, so every read has at least 65536
  // bytes of room.
  std::vector<char> in(65536 + request_size);
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, in.data() + have, in.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    have += static_cast<size_t>(n);
    size_t used = 0;
    // Answers every complete request in the buffer. For example, with 40-byte requests and 100
    // bytes read, it sends two answers and carries 20 bytes over.
    for (; have - used >= request_size; used += request_size) {
      if (!write_all(fd, answer.data(), answer.size())) _exit(1);
    }
    std::memmove(in.data(), in.data() + used, have - used);
    have -= used;
  }
}

}  // namespace

TcpPingPong::TcpPingPong(UniqueFd socket, pid_t child, size_t request_size, size_t answer_size)
    : socket_(std::move(socket)),
      child_(child),
      request_size_(request_size),
      answer_size_(answer_size),
      request_(request_size, 'q'),
      in_(65536 + answer_size) {}

TcpPingPong::~TcpPingPong() {
  // Closing first lets the child's read return 0 so it exits; waiting before closing would block
  // forever.
  socket_.reset();
  if (child_ > 0) {
    int status;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<std::unique_ptr<TcpPingPong>> TcpPingPong::start(size_t request_size, size_t answer_size) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return errno_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays 0 for bind, so the kernel picks one, and getsockname writes it back into
  // address for the later connect.
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return errno_error("listen");
  }
  pid_t child = ::fork();
  if (child < 0) return errno_error("fork");
  if (child == 0) serve(listener.get(), request_size, answer_size);
  // The parent drops its copy of the listener; only the child accepts.
  listener.reset();
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client || ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Error error = errno_error("connect");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return error;
  }
  set_nodelay(client.get());
  return std::unique_ptr<TcpPingPong>(new TcpPingPong(std::move(client), child, request_size, answer_size));
}

Result<std::vector<double>> TcpPingPong::run(size_t count, int depth, double* wall_seconds) {
  std::vector<double> latencies;
  latencies.reserve(count);
  // Answers come back in order on one stream, so the front entry always belongs to the oldest
  // unanswered request.
  std::deque<BenchClock::time_point> in_flight;
  size_t sent = 0;
  auto send_one = [&]() {
    in_flight.push_back(BenchClock::now());
    ++sent;
    return write_all(socket_.get(), request_.data(), request_size_);
  };
  const auto begin = BenchClock::now();
  while (sent < count && static_cast<int>(sent) < depth) {
    if (!send_one()) return errno_error("send");
  }
  size_t have = 0;
  while (latencies.size() < count) {
    ssize_t n = ::read(socket_.get(), in_.data() + have, in_.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error{"the ping-pong peer went away"};
    have += static_cast<size_t>(n);
    const auto now = BenchClock::now();
    // Only byte counts matter because every answer byte is the same, so a partial answer is kept
    // as a count without moving bytes. Each complete answer releases one send, which keeps `depth`
    // requests in flight.
    for (; have >= answer_size_; have -= answer_size_) {
      latencies.push_back(micros_between(in_flight.front(), now));
      in_flight.pop_front();
      if (sent < count && !send_one()) return errno_error("send");
    }
  }
  *wall_seconds = micros_between(begin, BenchClock::now()) / 1e6;
  return latencies;
}

}  // namespace tolvex::bench
