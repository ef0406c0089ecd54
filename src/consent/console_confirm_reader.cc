/*
 * Runs the reader thread that turns terminal input into lines and hands one at a time to a waiting
 * question. run() polls the input and a stop pipe, splits chunks at LF and passes each line to
 * deliver(). deliver() keeps a line only while a question listens, nothing is pending and the line
 * began after question_shown(). On the question thread, wait_loop() waits on the condition
 * variable until a line arrives, the reader ends, wake() is called or the poll slice runs out. The
 * question thread calls ensure_started(), then question_shown() once the text is on screen, then
 * wait_for_answer(); mu_ guards all state shared with the reader thread.
 */
#include "consent/console_confirm_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace tolvex {

TerminalReader::TerminalReader(int input_fd, Clock& clock, bool detached)
    : input_fd_(input_fd), clock_(clock), detached_(detached) {}

// The stop byte wakes the reader's poll so run() returns. A detached thread is not joinable, so it
// is not waited for.
TerminalReader::~TerminalReader() {
  if (!started_) return;
  const char stop = 's';
  (void)!::write(stop_write_.get(), &stop, 1);
  if (thread_.joinable()) thread_.join();
}

bool TerminalReader::ensure_started() {
  // Only the first call tries to start the thread. A failed start is remembered, and later calls
  // return false without retrying.
  if (start_attempted_) return started_;
  start_attempted_ = true;
  {
    MutexLock lock(fd_lock());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    stop_read_.reset(fds[0]);
    stop_write_.reset(fds[1]);
  }
  try {
    thread_ = std::thread([this] { run(); });
    if (detached_) thread_.detach();
  } catch (const std::system_error&) {
    return false;
  }
  started_ = true;
  return true;
}

bool TerminalReader::gone_without_answer() {
  MutexLock lock(mu_);
  return gone_ && !pending_;
}

bool TerminalReader::listening() {
  MutexLock lock(mu_);
  return listening_;
}

void TerminalReader::question_shown() {
  // Discards input the terminal has received but not yet read. Bytes the reader thread already
  // holds in its partial line are dropped later by deliver(), through shown_ms_.
  if (isatty(input_fd_) == 1) tcflush(input_fd_, TCIFLUSH);
  MutexLock lock(mu_);
  shown_ms_ = clock_.monotonic_ms();
  pending_ = false;
  pending_line_.clear();
}

TerminalReader::Answer TerminalReader::wait_for_answer(std::optional<int64_t> deadline,
                                                       const Poll& poll, int64_t slice_ms) {
  {
    MutexLock lock(mu_);
    pending_ = false;
    listening_ = true;
  }
  Answer answer = wait_loop(deadline, poll, slice_ms);
  MutexLock lock(mu_);
  listening_ = false;
  pending_ = false;
  return answer;
}

TerminalReader::Answer TerminalReader::wait_loop(std::optional<int64_t> deadline,
                                                 const Poll& poll, int64_t slice_ms) {
  slice_ms = std::max<int64_t>(slice_ms, 1);
  for (;;) {
    {
      MutexLock lock(mu_);
      // A line delivered just before the reader ended still counts.
      if (pending_) {
        // A pending line is checked before gone_, so a line delivered just before the reader ended
        // still answers.
        return {Outcome::kLine, pending_line_, pending_delivered_ms_ - shown_ms_ < kTooFastMs};
      }
      if (gone_) return {Outcome::kGone, {}, false};
      // Cleared before the poll: a wake while it runs ends the next wait.
      woken_ = false;
    }
    const int64_t remaining = deadline ? *deadline - clock_.monotonic_ms() : slice_ms;
    if (poll) {
      const int stop = poll();
      // Example: the deadline is 10000 and now is 9800, so remaining is 200, which is under 251,
      // and the withdrawal is reported as an expiry. Without a deadline, remaining is the slice,
      // so the wait never expires.
      if (stop == 2 || (stop == 1 && deadline && remaining < kWithdrawnNearDeadlineMs)) {
        return {Outcome::kExpired, {}, false};
      }
      if (stop != 0) return {Outcome::kWithdrawn, {}, false};
    }
    if (remaining <= 0) return {Outcome::kExpired, {}, false};
    MutexLock lock(mu_);
    cv_.wait_for(lock.native(), std::chrono::milliseconds(std::min(remaining, slice_ms)),
                 [this]() TVX_NO_THREAD_SAFETY_ANALYSIS { return pending_ || gone_ || woken_; });
  }
}

void TerminalReader::wake() {
  MutexLock lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

void TerminalReader::deliver(std::string line, int64_t first_byte_ms) {
  MutexLock lock(mu_);
  // The first line wins, and a line whose first byte was read before the question was shown is
  // dropped.
  if (!listening_ || pending_ || first_byte_ms < shown_ms_) return;
  pending_line_ = std::move(line);
  pending_ = true;
  pending_delivered_ms_ = clock_.monotonic_ms();
  cv_.notify_all();
}

void TerminalReader::run() {
  std::string partial;
  bool in_line = false;
  int64_t first_byte_ms = 0;
  auto deliver_partial = [&] {
    if (!partial.empty() && partial.back() == '\r') partial.pop_back();
    deliver(std::move(partial), first_byte_ms);
    partial.clear();
    in_line = false;
  };
  for (;;) {
    pollfd fds[2] = {{input_fd_, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop pipe wins over input, and the thread returns without setting gone_.
    if (fds[1].revents != 0) return;  // the owner is going away
    char chunk[kChunkBytes];
    const ssize_t n = ::read(input_fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    // The time the chunk was read stands as the first-byte time of every line that starts in it.
    const int64_t chunk_ms = clock_.monotonic_ms();
    bool overlong = false;
    for (ssize_t i = 0; i < n && !overlong; ++i) {
      if (!in_line) {
        in_line = true;
        first_byte_ms = chunk_ms;
      }
      if (chunk[i] == '\n') {
        deliver_partial();
      } else {
        partial += chunk[i];
        // A line over 65535 bytes ends the reader, and clearing in_line keeps that partial line
        // from being delivered.
        overlong = partial.size() > kMaxLineBytes;
      }
    }
    if (overlong) {
      in_line = false;
      break;
    }
  }
  // A last line with no LF at end of input or after a read error is still delivered.
  if (in_line) deliver_partial();
  MutexLock lock(mu_);
  gone_ = true;
  cv_.notify_all();
}

}  // namespace tolvex
