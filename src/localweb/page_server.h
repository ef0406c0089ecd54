// The local page server: a listener on 127.6.6.6 on a port the system
// picks, under a secret path token, with an accept thread and at most 8
// worker threads. Each worker reads one request within 5000 ms into a
// bounded buffer, answers it within 3000 ms and closes the connection.
//
// Lifetime: the server is freed only after every worker has ended: stop()
// waits up to 7000 ms, and the destructor waits for whatever is left (each
// worker is bounded by its own deadlines), so a worker never outlives the
// record or the host it reads.
//
// Threads: start, stop and the destructor from the owner's thread; url and
// running from any thread. The host is called from the workers and the
// accept thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "localweb/open_browser.h"
#include "localweb/page_host.h"
#include "localweb/page_routes.h"

namespace tolvex {

class tcp_conn;
class tcp_listener;

inline constexpr int kPageMaxWorkers = 8;
inline constexpr size_t kPageBufferSize = 10304;
inline constexpr int64_t kPageReadTimeoutMs = 5000;
inline constexpr int64_t kPageWriteTimeoutMs = 3000;
inline constexpr int64_t kPageAcceptSliceMs = 200;
inline constexpr int64_t kPageStopWaitMs = 7000;
// How long the browser redirect file may wait for the browser to load it.
inline constexpr int64_t kPageRedirectKeepMs = 30000;

class PageServer {
 public:
  // Draws the token, listens and starts the accept thread. Errors:
  // "系统随机数发生器不可用", the listener's texts, "起不了线程".
  static Result<std::unique_ptr<PageServer>> start(PageHost& host, Clock& clock = system_clock());
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // "http://127.6.6.6:<port>/<token>/". Holds the secret token.
  const std::string& url() const { return url_; }
  uint16_t port() const { return site_.port; }
  bool running() const { return !stop_flag_.load() && !finished_.load(); }
  // Sets the stop flag, joins the accept thread and waits up to 7000 ms
  // for the workers. true when none is left.
  bool stop();
  // open_browser on this page's URL; the redirect file is removed once the
  // main page was served, after 30 s, or at the stop. Owner's thread.
  bool open_in_browser();

 private:
  PageServer(PageHost& host, Clock& clock, PageSite site, std::unique_ptr<tcp_listener> listener,
             UniqueFd wake_read, UniqueFd wake_write);
  void accept_loop();
  void admit(std::unique_ptr<tcp_conn> conn);
  void worker(std::unique_ptr<tcp_conn> conn);
  PageResponse serve(tcp_conn& conn);
  bool wait_readable(int fd, int64_t deadline_ms);
  void write_all(int fd, const std::string& bytes);
  void drop_redirect(bool expired_only) TVX_EXCLUDES(mu_);

  // Constant after construction.
  PageHost& host_;
  Clock& clock_;
  const PageSite site_;
  const std::string url_;
  std::unique_ptr<tcp_listener> listener_;  // the accept thread's until it ends
  // Readable once stop() was called: wakes every worker's wait.
  const UniqueFd wake_read_;
  const UniqueFd wake_write_;

  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> finished_{false};
  std::thread accept_thread_;  // owner's thread only

  Mutex mu_;
  std::condition_variable cv_;
  int workers_ TVX_GUARDED_BY(mu_) = 0;
  RedirectFile redirect_ TVX_GUARDED_BY(mu_);
  int64_t redirect_until_ms_ TVX_GUARDED_BY(mu_) = 0;
};

}  // namespace tolvex
