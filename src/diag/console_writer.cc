/*
 * Serialises output to standard output and standard error through one mutex, holding output back
 * while a prompt is on screen. write sends text directly when no prompt is active; otherwise it
 * queues the text in held_, or, when the queue is full, sleeps outside the lock and retries until
 * a deadline. begin_prompt first waits briefly for such writers. end_prompt replays the queue in
 * order, and write_last ends prompting for good. Direct writes to a terminal are folded to its
 * width and followed by a withdrawn-request reminder when a number is set.
 */
#include "diag/console_writer.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "diag/safe_display.h"
#include "diag/console.h"
#include "diag/fold.h"

namespace tolvex {
namespace {

constexpr int kStdout = 1;
constexpr int kStderr = 2;

bool is_continuation_byte(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

std::string reminder_text(const std::string& number) {
  return "（上面有一个请求已经作废。请输入数字 " + number +
         " 再按回车，表示您知道了；在这之前后面的请求不会显示。）\n";
}

}  // namespace

std::string cut_held_text(std::string_view text) {
  if (text.size() <= Console::kHeldLineLimit) return std::string(text);
  size_t keep = Console::kHeldLineLimit;
  // A UTF-8 character has at most three continuation bytes.
  for (int k = 0; k < 3 && keep > 0 && is_continuation_byte(text[keep]); ++k) --keep;
  std::string out(text.substr(0, keep));
  out += "【……这一行太长，后面还有 " + std::to_string(text.size() - keep) + " 个字节没有显示】\n";
  return out;
}

Console::Console(Options options)
    : out_fd_(options.out_fd),
      err_fd_(options.err_fd),
      clock_(options.clock != nullptr ? *options.clock : system_clock()),
      terminal_size_(options.terminal_size ? std::move(options.terminal_size)
                                           : TerminalSizeQuery(query_terminal_size)) {}

// Any stream other than 1 goes to standard error, which enqueue_locked mirrors when it stores the
// stream byte.
int Console::fd_of(int stream) const { return stream == kStdout ? out_fd_ : err_fd_; }

TerminalSize Console::terminal_size(int stream) const { return terminal_size_(fd_of(stream)); }

void Console::write(int stream, std::string_view text) {
  std::string cut;
  bool waiting = false;
  int64_t deadline = 0;
  for (bool first = true;; first = false) {
    {
      MutexLock lock(mu_);
      // Only on the first pass: text then points at cut, which is still longer than the limit, and
      // cutting it again would add a second marker.
      if (first && prompt_active_ && text.size() > kHeldLineLimit) {
        cut = cut_held_text(text);
        text = cut;
      }
      // A writer past its deadline writes through the active prompt rather than lose its output.
      const bool give_up = waiting && clock_.monotonic_ms() >= deadline;
      if (!prompt_active_ || give_up) {
        write_direct_locked(stream, text);
        remind_locked();
        if (waiting) --waiting_writers_;
        return;
      }
      if (enqueue_locked(stream, text)) {
        if (waiting) --waiting_writers_;
        return;
      }
      // Counted once per writer, so that begin_prompt can let these writers finish before a new
      // prompt starts.
      if (!waiting) {
        waiting = true;
        deadline = clock_.monotonic_ms() + kWriterWaitMs;
        ++waiting_writers_;
      }
    }
    // Sleeping outside the lock lets end_prompt run and drain the queue.
    clock_.sleep_ms(kWriterSleepMs);
  }
}

bool Console::begin_prompt(std::string_view text) {
  const int64_t give_up_at = clock_.monotonic_ms() + kPromptWaitForWritersMs;
  for (;;) {
    {
      MutexLock lock(mu_);
      // Writers that waited for the last prompt get out first, so that their
      // output does not land behind this one.
      if (last_written_) return false;
      // A prompt already on screen just gets more text; otherwise a new one starts once no writer
      // is waiting, or after 3 s.
      if (prompt_active_ || waiting_writers_ == 0 || clock_.monotonic_ms() >= give_up_at) {
        prompt_active_ = true;
        return write_direct_locked(kStderr, text);
      }
    }
    clock_.sleep_ms(kPromptSleepMs);
  }
}

void Console::end_prompt() {
  MutexLock lock(mu_);
  end_prompt_locked(false);
}

void Console::end_prompt_unanswered() {
  MutexLock lock(mu_);
  end_prompt_locked(true);
}

void Console::write_last(int stream, std::string_view text) {
  MutexLock lock(mu_);
  // A question still on screen was not answered: its line is ended first,
  // so that neither held output nor the goodbye looks like an answer.
  if (prompt_active_) fd_write_all(err_fd_, "\n", 1);
  end_prompt_locked(false);
  withdrawn_number_.clear();
  last_written_ = true;
  write_direct_locked(stream, text);
}

void Console::end_prompt_locked(bool line_unended) {
  if (line_unended && !held_lengths_.empty()) fd_write_all(err_fd_, "\n", 1);
  prompt_active_ = false;
  size_t pos = 0;
  for (size_t length : held_lengths_) {
    const int stream = held_[pos];
    write_direct_locked(stream, std::string_view(held_).substr(pos + 1, length));
    // Each record is one stream byte, the text and a NUL, hence the step of length + 2.
    pos += length + 2;
  }
  // Swapping with empty objects also releases the buffers' memory, which clear would keep.
  std::string().swap(held_);
  std::vector<size_t>().swap(held_lengths_);
}

void Console::set_withdrawn_number(std::string number) {
  MutexLock lock(mu_);
  if (!last_written_) withdrawn_number_ = std::move(number);
}

bool Console::write_straight(std::string_view text) {
  MutexLock lock(mu_);
  if (last_written_) return false;
  return fd_write_all(err_fd_, text.data(), text.size());
}

bool Console::write_straight_and_set_withdrawn(std::string_view text, std::string number) {
  MutexLock lock(mu_);
  if (last_written_) return false;
  const bool ok = fd_write_all(err_fd_, text.data(), text.size());
  withdrawn_number_ = std::move(number);
  return ok;
}

void Console::notice(std::string_view message) {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  clock_.wall_time(&seconds, &nanoseconds);
  const time_t now = static_cast<time_t>(seconds);
  tm local{};
  // localtime_r keeps the conversion free of shared static storage across threads.
  localtime_r(&now, &local);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec);
  write(kStderr, stamp + lenient_display(message) + "\n");
}

bool Console::write_direct_locked(int stream, std::string_view text) {
  const int fd = fd_of(stream);
  const TerminalSize size = terminal_size_(fd);
  // Non-terminals get the bytes unchanged; only terminals are folded.
  if (!size.is_terminal) return fd_write_all(fd, text.data(), text.size());
  const std::string folded = fold_to_width(text, console_fold_width(size.known, size.cols));
  return fd_write_all(fd, folded.data(), folded.size());
}

void Console::remind_locked() {
  if (prompt_active_ || withdrawn_number_.empty()) return;
  const std::string reminder = reminder_text(withdrawn_number_);
  fd_write_all(err_fd_, reminder.data(), reminder.size());
}

bool Console::enqueue_locked(int stream, std::string_view text) {
  // With 100 bytes queued into an empty buffer, needed is 102 and the capacity becomes 1024;
  // needing 3000 doubles 1024 to 4096.
  const size_t needed = held_.size() + text.size() + 2;
  if (needed > kQueueLimit) return false;
  if (held_.capacity() < needed) {
    size_t capacity = std::max(held_.capacity(), kQueueInitialCapacity);
    while (capacity < needed) capacity *= 2;
    held_.reserve(capacity);
  }
  held_ += static_cast<char>(stream == kStdout ? kStdout : kStderr);
  held_ += text;
  held_ += '\0';
  held_lengths_.push_back(text.size());
  return true;
}

Console& process_console() {
  // Never destroyed: threads may still write while the process exits.
  static Console* console = new Console(Console::Options{});
  return *console;
}

}  // namespace tolvex
