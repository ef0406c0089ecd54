#include "instance/instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "instance/instance_args.h"

namespace tolvex {
namespace {

constexpr int kBacklog = 8;

int open_retry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Waits until fd is ready for events or deadline_ms passes on clock.
bool wait_ready(int fd, short events, Clock& clock, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - clock.monotonic_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, const void* data, size_t len, Clock& clock, int64_t timeout_ms) {
  const int64_t deadline = clock.monotonic_ms() + timeout_ms;
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    if (!wait_ready(fd, POLLOUT, clock, deadline)) return false;
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t len, Clock& clock, int64_t timeout_ms) {
  const int64_t deadline = clock.monotonic_ms() + timeout_ms;
  auto* p = static_cast<char*>(data);
  while (len > 0) {
    if (!wait_ready(fd, POLLIN, clock, deadline)) return false;
    const ssize_t n = ::recv(fd, p, len, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool same_user_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

bool socket_address(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

std::string parent_of(const std::string& path) {
  const size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

enum class Connect { kConnected, kNotThereYet, kRefused };

// One attempt: the socket file and its directory must be this user's and
// private, and so must the process that listens.
Connect connect_checked(const std::string& path, UniqueFd& out) {
  if (!is_private_directory(parent_of(path), ::geteuid())) return Connect::kRefused;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Connect::kNotThereYet : Connect::kRefused;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return Connect::kRefused;
  sockaddr_un addr;
  if (!socket_address(path, addr)) return Connect::kRefused;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Connect::kRefused;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // No listener behind the file yet: the first agent is still starting
    // (or a dead one left the file, which its successor replaces).
    return errno == ENOENT || errno == ECONNREFUSED ? Connect::kNotThereYet : Connect::kRefused;
  }
  if (!same_user_peer(fd.get())) return Connect::kRefused;
  out = std::move(fd);
  return Connect::kConnected;
}

}  // namespace

LockAttempt try_instance_lock(const std::string& path) {
  LockAttempt attempt;
  UniqueFd fd(open_retry(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return attempt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return attempt;
  if (::fchmod(fd.get(), 0600) != 0) return attempt;
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) attempt.outcome = LockAttempt::Outcome::kHeldElsewhere;
    return attempt;
  }
  attempt.outcome = LockAttempt::Outcome::kTaken;
  attempt.fd = std::move(fd);
  return attempt;
}

Result<uint32_t> send_live_request(const std::string& socket_path, SecretString frame, Clock& clock,
                                   const SendTimes& times) {
  UniqueFd fd;
  Connect state = Connect::kNotThereYet;
  for (int attempt = 0; attempt < times.attempts; ++attempt) {
    if (attempt > 0) clock.sleep_ms(times.retry_ms);
    state = connect_checked(socket_path, fd);
    if (state != Connect::kNotThereYet) break;
  }
  if (state != Connect::kConnected) return Error{"no running instance could be reached"};
  const auto length = static_cast<uint32_t>(frame.size());
  if (!write_all(fd.get(), &length, sizeof length, clock, times.send_ms) ||
      !write_all(fd.get(), frame.str().data(), frame.size(), clock, times.send_ms)) {
    return Error{"the request could not be sent"};
  }
  frame.clear();
  uint32_t answer = 0;
  if (!read_all(fd.get(), &answer, sizeof answer, clock, times.answer_ms)) return Error{"no answer"};
  return answer;
}

Result<std::unique_ptr<InstanceListener>> InstanceListener::start(const std::string& socket_path, IdRules rules,
                                                                  LiveHandler handler) {
  std::unique_ptr<InstanceListener> l(new InstanceListener(socket_path, std::move(rules), std::move(handler)));
  sockaddr_un addr;
  if (!socket_address(socket_path, addr)) return Error{"socket path too long"};
  l->listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l->listen_fd_) return Error{"socket", errno};
  // Only a socket is ever removed: whatever else sits there stays, and the
  // agent runs without a listener.
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)::unlink(socket_path.c_str());
  if (::bind(l->listen_fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Error{"bind", errno};
  }
  l->bound_ = true;
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(l->listen_fd_.get(), kBacklog) != 0) {
    return Error{"listen", errno};
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error{"pipe", errno};
  l->wake_read_.reset(pipe_fds[0]);
  l->wake_write_.reset(pipe_fds[1]);

  // The signal-waiting thread alone takes SIGINT and SIGTERM.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  bool started = true;
  try {
    l->thread_ = std::thread([raw = l.get()] { raw->run(); });
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) return Error{"thread"};
  return l;
}

InstanceListener::~InstanceListener() { stop(); }

void InstanceListener::stop() {
  if (thread_.joinable()) {
    stop_.store(true);
    const char byte = 1;
    ssize_t n;
    do {
      n = ::write(wake_write_.get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
    thread_.join();
  }
  listen_fd_.reset();
  // Only the file this listener bound: a failed start leaves alone what was
  // there.
  if (bound_) {
    bound_ = false;
    (void)::unlink(path_.c_str());
  }
  wake_read_.reset();
  wake_write_.reset();
}

void InstanceListener::run() {
  while (!stop_.load()) {
    pollfd p[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0 || stop_.load()) return;
    if (p[0].revents == 0) continue;
    UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    serve(conn.get());
  }
}

void InstanceListener::serve(int fd) {
  if (!same_user_peer(fd)) return;
  Clock& clock = system_clock();
  uint32_t length = 0;
  if (!read_all(fd, &length, sizeof length, clock, kIoMs)) return;
  if (length < kLiveRequestMin || length > kLiveRequestMax) return;
  std::string buffer(length, '\0');
  SecretString guard;  // wipes the received bytes however this ends
  if (!read_all(fd, buffer.data(), buffer.size(), clock, kIoMs)) {
    secure_wipe(buffer);
    return;
  }
  guard.assign(std::move(buffer));
  uint32_t answer = kAnswerInvalid;
  if (Result<LiveRequest> request = decode_live_request(guard.str(), rules_); request.ok()) {
    answer = handler_ ? handler_(*request) : static_cast<uint32_t>(kAnswerTooOld);
  }
  (void)write_all(fd, &answer, sizeof answer, clock, kIoMs);
}

Status SingleInstance::start_listener(IdRules rules, LiveHandler handler) {
  if (listener_ || !lock_) return Status::Fail("not the primary instance");
  Result<std::unique_ptr<InstanceListener>> started =
      InstanceListener::start(paths_.socket, std::move(rules), std::move(handler));
  if (!started.ok()) return started.status();
  listener_ = std::move(started.value());
  return Status::Ok();
}

void SingleInstance::stop() {
  if (listener_) {
    listener_->stop();
    listener_.reset();
  }
  lock_.reset();
}

}  // namespace tolvex
