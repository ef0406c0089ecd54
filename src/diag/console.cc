#include "diag/console.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "base/clock.h"
#include "base/format.h"
#include "diag/console_writer.h"

namespace tolvex {
namespace {

constexpr int kBlockedWriteRetries = 3000;
constexpr int64_t kBlockedWriteSleepMs = 10;

// A broken pipe ends the agent the way it ends any program writing to a
// closed pipe; the agent itself ignores SIGPIPE, so restore the default first.
void die_of_broken_pipe() {
  signal(SIGPIPE, SIG_DFL);
  kill(getpid(), SIGPIPE);
}

}  // namespace

bool fd_write_all(int fd, const void* data, size_t len, Clock& clock) {
  const auto* p = static_cast<const char*>(data);
  int blocked = 0;
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && blocked < kBlockedWriteRetries) {
      ++blocked;
      clock.sleep_ms(kBlockedWriteSleepMs);
      continue;
    }
    if (n < 0 && errno == EPIPE) die_of_broken_pipe();
    return false;
  }
  return true;
}

bool fd_write_all(int fd, const void* data, size_t len) {
  return fd_write_all(fd, data, len, system_clock());
}

void console_write(int stream, std::string_view text) { process_console().write(stream, text); }

void console_write_last(int stream, std::string_view text) {
  process_console().write_last(stream, text);
}

void console_printf(int stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = string_vprintf(format, args);
  va_end(args);
  process_console().write(stream, text);
}

void console_begin_prompt(std::string_view text) { process_console().begin_prompt(text); }

void console_end_prompt() { process_console().end_prompt(); }

void console_set_withdrawn_number(std::string number) {
  process_console().set_withdrawn_number(std::move(number));
}

void activity_notice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = string_vprintf(format, args);
  va_end(args);
  process_console().notice(message);
}

void notice_and_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = string_vprintf(format, args);
  va_end(args);
  process_console().notice(message);
  // The log half: the diagnostic log is off in this build.
}

// The diagnostic log is off on this platform: enabling it reports "off" at
// start-up and nothing turns it on, so these calls have no effect and no log
// file is ever created.
void log_line(const char*, ...) {}
void log_register_secret(std::string_view) {}
void log_arguments(int, char**) {}

}  // namespace tolvex
