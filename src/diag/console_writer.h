// The console writer: one lock over everything written to standard output and
// standard error, holding output back while a confirmation prompt is on
// screen and folding lines written to a terminal.
//
// While a prompt is active, each text is queued (cut to 4096 bytes plus a
// marker) in a queue of at most 64 KiB; a writer that finds no room waits,
// sleeping 20 ms at a time outside the lock, until the prompt ends or 75 s
// have passed, then writes directly. end_prompt writes what was held back, in
// order, each record to its own stream.
//
// The descriptors, the clock and the terminal-size query are injected so
// tests can drive a pseudo-terminal and time. The process-wide instance
// (process_console(), behind the free functions of diag/console.h) writes to
// descriptors 1 and 2 with the system clock. All methods: any thread. The
// console lock is taken last and never held while calling out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "diag/terminal_size.h"

namespace tolvex {

class Console {
 public:
  static constexpr size_t kHeldLineLimit = 4096;
  static constexpr size_t kQueueLimit = 65536;
  static constexpr size_t kQueueInitialCapacity = 1024;
  static constexpr int64_t kWriterWaitMs = 75'000;
  static constexpr int64_t kWriterSleepMs = 20;
  static constexpr int64_t kPromptWaitForWritersMs = 3'000;
  static constexpr int64_t kPromptSleepMs = 10;

  struct Options {
    int out_fd = 1;
    int err_fd = 2;
    Clock* clock = nullptr;           // system_clock() when null
    TerminalSizeQuery terminal_size;  // query_terminal_size when empty
  };

  explicit Console(Options options);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // stream 1: standard output, 2 (or anything else): standard error.
  // Never fails visibly.
  void write(int stream, std::string_view text) TVX_EXCLUDES(mu_);

  // Puts a prompt on standard error and holds other output back. Returns
  // whether every byte of text reached standard error (false, with nothing
  // written, after write_last). Called again while a prompt is active it just
  // writes more of the prompt.
  bool begin_prompt(std::string_view text) TVX_EXCLUDES(mu_);
  // Takes the prompt away and writes the held-back output.
  void end_prompt() TVX_EXCLUDES(mu_);
  // The same for a prompt that ended without an answer, with the cursor
  // still behind the question: a line feed first when output was held back,
  // so that output does not look like an answer typed on the question line.
  void end_prompt_unanswered() TVX_EXCLUDES(mu_);

  // The program's last words (its goodbye): any prompt is taken away and the
  // held-back output written, then text; from then on the question machinery
  // is silent (begin_prompt, the straight writes and the withdrawn-request
  // reminders write nothing), since nobody is going to be asked or answer
  // any more. Other output is still written: an activity notice that a
  // request thread gives late is a record the person must not lose.
  void write_last(int stream, std::string_view text) TVX_EXCLUDES(mu_);

  // While non-empty, a reminder with this number follows direct output.
  void set_withdrawn_number(std::string number) TVX_EXCLUDES(mu_);

  // Writes text to standard error under the console lock, as it is: not held
  // back, not folded, no reminder. Returns whether every byte was written.
  bool write_straight(std::string_view text) TVX_EXCLUDES(mu_);
  // The same, and sets the withdrawn-request number in the same critical
  // section, so no other output falls between the text and the reminders.
  bool write_straight_and_set_withdrawn(std::string_view text, std::string number)
      TVX_EXCLUDES(mu_);

  // "%02d:%02d:%02d " (local time) + the message in lenient safe display form
  // + "\n", on standard error.
  void notice(std::string_view message);

  // The size query of a stream's descriptor (1 or 2).
  TerminalSize terminal_size(int stream) const;
  Clock& clock() const { return clock_; }

 private:
  int fd_of(int stream) const;
  bool write_direct_locked(int stream, std::string_view text) TVX_REQUIRES(mu_);
  void remind_locked() TVX_REQUIRES(mu_);
  bool enqueue_locked(int stream, std::string_view text) TVX_REQUIRES(mu_);
  void end_prompt_locked(bool line_unended) TVX_REQUIRES(mu_);

  // Constant after construction.
  const int out_fd_;
  const int err_fd_;
  Clock& clock_;
  const TerminalSizeQuery terminal_size_;

  Mutex mu_;
  bool prompt_active_ TVX_GUARDED_BY(mu_) = false;
  // Held-back output: records of one stream byte (1 or 2), the text and a
  // NUL, never more than kQueueLimit bytes; the buffer grows by doubling from
  // kQueueInitialCapacity. held_lengths_ keeps each text's length so a NUL
  // inside a text survives.
  std::string held_ TVX_GUARDED_BY(mu_);
  std::vector<size_t> held_lengths_ TVX_GUARDED_BY(mu_);
  int waiting_writers_ TVX_GUARDED_BY(mu_) = 0;
  std::string withdrawn_number_ TVX_GUARDED_BY(mu_);
  bool last_written_ TVX_GUARDED_BY(mu_) = false;  // write_last has run
};

// The text as queued while a prompt is active: at most kHeldLineLimit bytes
// cut at a UTF-8 character boundary, then a marker naming the bytes left out.
std::string cut_held_text(std::string_view text);

// The process-wide console (descriptors 1 and 2, system clock).
Console& process_console();

}  // namespace tolvex
