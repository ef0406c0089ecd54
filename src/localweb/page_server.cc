/*
 * Runs the local page server. start draws a 32-character token, opens a local listener and a
 * non-blocking wake pipe, then launches an accept thread that hands connections to detached worker
 * threads, up to kPageMaxWorkers at once. Each worker reads one request into a fixed buffer,
 * routes it through route_page_request, writes the answer and closes the connection. Shutdown sets
 * stop_flag_ and writes one byte to the wake pipe, which ends every worker's poll. workers_ under
 * mu_ with cv_ lets stop and the destructor wait for the workers, and the redirect file from
 * open_in_browser is shared under the same mutex.
 */
#include "localweb/page_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "base/format.h"
#include "base/random.h"
#include "base/wipe.h"
#include "net/tcp.h"

namespace tolvex {
namespace {

constexpr size_t kTokenBytes = 16;

// 16 random bytes become the 32 hexadecimal characters of the token, and the raw bytes are wiped
// once the text exists. A failing random source fails start before anything is opened.
Result<std::string> draw_token() {
  std::array<uint8_t, kTokenBytes> raw{};
  if (!random_bytes(raw.data(), raw.size())) return Error{"系统随机数发生器不可用"};
  std::string token = lower_hex(raw);
  secure_wipe(raw.data(), raw.size());
  return token;
}

// Both ends are non-blocking and close-on-exec. The single byte written at stop is never read
// here, so the read end stays readable for every later poll.
Status wake_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  MutexLock lock(fd_lock());
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error{"起不了线程"};
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return Status::Ok();
}

}  // namespace

Result<std::unique_ptr<PageServer>> PageServer::start(PageHost& host, Clock& clock) {
  Result<std::string> token = draw_token();
  if (!token.ok()) return token.error();
  uint16_t port = 0;
  Result<tcp_listener_ptr> listener = tcp_listen_local(&port);
  if (!listener.ok()) return listener.error();
  UniqueFd wake_read, wake_write;
  if (Status piped = wake_pipe(wake_read, wake_write); !piped.ok()) return piped.error();
  PageSite site{kLocalListenAddress, port, std::move(*token)};
  std::unique_ptr<PageServer> server(new PageServer(host, clock, std::move(site), std::move(*listener),
                                                    std::move(wake_read), std::move(wake_write)));
  try {
    // The thread gets a raw pointer; the unique_ptr returned below keeps the server alive, and its
    // destructor joins this thread through stop.
    server->accept_thread_ = std::thread([s = server.get()] { s->accept_loop(); });
  } catch (const std::system_error&) {
    // Makes running() false; the server freed on return finds no joinable accept thread and no
    // workers to wait for.
    server->finished_ = true;
    return Error{"起不了线程"};
  }
  return server;
}

PageServer::PageServer(PageHost& host, Clock& clock, PageSite site, std::unique_ptr<tcp_listener> listener,
                       UniqueFd wake_read, UniqueFd wake_write)
    : host_(host),
      clock_(clock),
      site_(std::move(site)),
      url_(string_printf("http://%s:%d/%s/", site_.address.c_str(), int(site_.port), site_.token.c_str())),
      listener_(std::move(listener)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)) {}

PageServer::~PageServer() {
  // stop waits only up to kPageStopWaitMs; the loop below then waits without limit for any worker
  // still running.
  stop();
  // Each worker ends by its own deadlines; none may outlive the record.
  MutexLock lock(mu_);
  while (workers_ > 0) cv_.wait(lock.native());
}

bool PageServer::stop() {
  // exchange lets only the first call write the wake byte; a later call just joins and waits
  // again.
  if (!stop_flag_.exchange(true)) {
    const char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  drop_redirect(/*expired_only=*/false);
  // The wait is bounded by the clock, and each ending worker notifies cv_ so the wait can end
  // early.
  const int64_t deadline = clock_.monotonic_ms() + kPageStopWaitMs;
  MutexLock lock(mu_);
  while (workers_ > 0 && clock_.monotonic_ms() < deadline) clock_.wait_until(cv_, lock.native(), deadline);
  return workers_ == 0;
}

void PageServer::accept_loop() {
  // tcp_accept returns after at most kPageAcceptSliceMs, so a stop or the host's page_may_close is
  // seen within about 200 ms. Expired redirect files are dropped on the same beat even with no
  // traffic.
  while (!stop_flag_.load() && !host_.page_may_close()) {
    tcp_conn_ptr conn = tcp_accept(*listener_, kPageAcceptSliceMs);
    if (conn) admit(std::move(conn));
    drop_redirect(/*expired_only=*/true);
  }
  listener_.reset();
  finished_ = true;
}

void PageServer::admit(tcp_conn_ptr conn) {
  {
    MutexLock lock(mu_);
    // A ninth connection is closed at once, unanswered.
    if (workers_ >= kPageMaxWorkers) return;
    // Counted before the thread exists, so stop and the destructor wait for it from the start.
    ++workers_;
  }
  try {
    std::thread([this, c = std::move(conn)]() mutable { worker(std::move(c)); }).detach();
  } catch (const std::system_error&) {
    // No worker will ever run to decrement this slot, so it is given back here and waiters are
    // woken.
    MutexLock lock(mu_);
    --workers_;
    cv_.notify_all();
  }
}

void PageServer::worker(tcp_conn_ptr conn) {
  // serve returns an answer even on timeout or stop, so every admitted connection gets one write
  // attempt.
  std::string bytes = page_response_bytes(serve(*conn));
  write_all(conn->fd(), bytes);
  conn.reset();  // shut down and closed
  MutexLock lock(mu_);
  --workers_;
  // Notified under the lock: once it is released the owner may free the
  // record, and this thread touches nothing of it any more.
  cv_.notify_all();
}

PageResponse PageServer::serve(tcp_conn& conn) {
  // A request that fills kPageBufferSize bytes without completing leaves the 400 answer in place.
  std::string buffer(kPageBufferSize, '\0');
  size_t used = 0;
  const int64_t deadline = monotonic_ms() + kPageReadTimeoutMs;
  PageResponse response = page_error(400, kPageBadRequest);
  // Each pass appends what recv gives and reparses the whole prefix: kIncomplete goes round for
  // more, and any other outcome ends the loop after one answer.
  while (!stop_flag_.load() && used < buffer.size() && wait_readable(conn.fd(), deadline)) {
    const ssize_t n = ::recv(conn.fd(), buffer.data() + used, buffer.size() - used, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    used += size_t(n);
    PageRequest request;
    const PageParse parsed = parse_page_request(std::string_view(buffer.data(), used), request);
    if (parsed == PageParse::kIncomplete) continue;
    // A stop that lands between parsing and routing keeps the 400 answer, so the host is not
    // called during shutdown.
    if (parsed == PageParse::kComplete && !stop_flag_.load()) {
      response = route_page_request(request, site_, host_);
      // The main page arrived: the browser is past the redirect file.
      if (response.status == 200 && !response.frameable) drop_redirect(/*expired_only=*/false);
    } else if (parsed == PageParse::kMethodNotAllowed) {
      response = page_error(405, kPageBadRequest);
    }
    // Both the request body and the raw buffer may hold form fields, so both are wiped before
    // returning.
    secure_wipe(request.body);
    break;
  }
  secure_wipe(buffer);
  return response;
}

bool PageServer::open_in_browser() {
  RedirectFile file;
  if (open_browser(url_, &file) != 0) return false;
  MutexLock lock(mu_);
  redirect_ = std::move(file);
  // Example: stored at monotonic 1000 ms, the file is kept until 31000 ms unless the main page is
  // served or the server stops first.
  redirect_until_ms_ = clock_.monotonic_ms() + kPageRedirectKeepMs;
  return true;
}

void PageServer::drop_redirect(bool expired_only) {
  // Declared before the lock, so the moved-out file is destroyed only after mu_ is released.
  RedirectFile dropped;
  MutexLock lock(mu_);
  if (redirect_.path().empty()) return;
  if (expired_only && clock_.monotonic_ms() < redirect_until_ms_) return;
  dropped = std::move(redirect_);
}

// Waits on the socket and on the stop pipe together, until the deadline.
bool PageServer::wait_readable(int fd, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    // One poll is capped at 60000 ms; with 5000 ms left it waits 5000 ms.
    const int r = ::poll(p, 2, int(std::min<int64_t>(left, 60000)));
    if (r < 0 && errno == EINTR) continue;
    // A readable wake pipe counts as failure even when the socket also has data, so a reader stops
    // at once after stop().
    if (r <= 0 || (p[1].revents & POLLIN) != 0) return false;
    return true;
  }
}

void PageServer::write_all(int fd, const std::string& bytes) {
  const int64_t deadline = monotonic_ms() + kPageWriteTimeoutMs;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero send or an error other than EAGAIN or EWOULDBLOCK abandons the rest of the answer;
    // the caller closes the connection.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) return;
    pollfd p{fd, POLLOUT, 0};
    // Only a poll timeout returns here; otherwise send is retried until kPageWriteTimeoutMs runs
    // out.
    if (::poll(&p, 1, int(left)) == 0) return;
  }
}

}  // namespace tolvex
