// The console question: how the person at the computer is asked to allow an
// operation, in the terminal the agent runs in.
//
// The consent queue calls console_confirm() from its prompt thread, one
// question at a time, and gets the answer back:
//
//   ConfirmAnswer answer = console_confirm(title, summary, body, time_limit_ms,
//                                          poll, allow_all_offered);
//
//   - title: the question's heading ("=== 远程协助方请求<title> ===").
//   - summary: what is to be decided ("要决定的是：<summary>。"); must hold no
//     byte below 0x20 and no 0x7F, or the question is refused silently.
//   - body: the question text, remote parts already in safe display form
//     (consent/safe_display.h); LF is the only control byte allowed, anything
//     else refuses the question with a message.
//   - time_limit_ms: how long the question may stay on screen.
//   - poll: asked about every 100 ms while waiting, and once more after an
//     answer, on the calling thread and with no lock of ours held; returns
//     PromptStop::kWithdrawn when the request was withdrawn (cancelled,
//     abandoned) or PromptStop::kTimedOut when its deadline passed, else
//     kNone. May be empty.
//   - allow_all_offered: offer "a" = allow everything for this assistance.
//
// The answer is kAllowed for "y"/"yes", kAllowedForAssistance for "a"/"all"
// (only when offered), else kDeclined: any other answer, no terminal input,
// a body with unprintable bytes, a window smaller than 36x8 or too small to
// show a page together with its question, a question that
// could not be written, three answers typed before the question could be
// read, an answer before the last page, withdrawal or expiry. A withdrawn or
// expired question makes the person type a three-digit number to acknowledge
// it before console_confirm returns; meanwhile the prompt slot stays busy.
//
// terminal_input_unavailable() is sticky: once no terminal input could be
// had, every later question is refused at once. The consent queue reads it
// to choose its refusal text. Any thread.
//
// While a question is on screen, console output from other threads is held
// back by the console writer (diag/console_writer.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace tolvex {

class Console;
class TerminalReader;

enum class ConfirmAnswer : int {
  kDeclined = 0,              // declined, or no answer
  kAllowed = 1,               // "y" / "yes"
  kAllowedForAssistance = 2,  // "a" / "all": allow everything for this assistance
};

enum class PromptStop : int {
  kNone = 0,
  kWithdrawn = 1,
  kTimedOut = 2,
};

using PromptPoll = std::function<PromptStop()>;

struct ConfirmQuestion {
  std::string_view title;
  std::string_view summary;
  std::string_view body;
  int64_t time_limit_ms = 0;
  bool allow_all_offered = false;
};

// The process-wide question on the process console and standard input.
ConfirmAnswer console_confirm(std::string_view title, std::string_view summary,
                              std::string_view body, int64_t time_limit_ms, const PromptPoll& poll,
                              bool allow_all_offered);

// Whether terminal input has been found unusable (sticky). Any thread.
bool terminal_input_unavailable();

// The question machinery with its descriptors, console and clock injected;
// the functions above use the process-wide instance. confirm() is for one
// thread at a time; terminal_unavailable() for any thread.
class ConsoleConfirm {
 public:
  struct Options {
    Console* console = nullptr;  // process_console() when null
    Clock* clock = nullptr;      // system_clock() when null
    int input_fd = 0;
    // Two random bytes for the acknowledgement number; false when none can
    // be had. Reads /dev/urandom when empty.
    std::function<bool(unsigned char out[2])> random_two_bytes;
    // The process-wide instance, never destroyed: its terminal reader is
    // detached.
    bool process_wide = false;
  };

  explicit ConsoleConfirm(Options options);
  // Stops the terminal reader (if it started) and waits for it.
  ~ConsoleConfirm();
  ConsoleConfirm(const ConsoleConfirm&) = delete;
  ConsoleConfirm& operator=(const ConsoleConfirm&) = delete;

  ConfirmAnswer confirm(const ConfirmQuestion& question, const PromptPoll& poll);
  bool terminal_unavailable() const { return terminal_unavailable_.load(); }
  // Whether a question (or an acknowledgement) is waiting for a typed line
  // right now: what a driver of the terminal waits for before typing. Any
  // thread.
  bool listening_for_answer() const;
  // The one reader of the terminal, for other questions asked while no
  // consent question can be (pairing, before any connection): two readers
  // would split typed lines between them. One question thread at a time.
  TerminalReader& terminal_reader() { return *reader_; }

 private:
  enum class End { kAnswered, kRefused, kWithdrawn, kExpired, kGone };
  struct Outcome {
    End end = End::kRefused;
    ConfirmAnswer answer = ConfirmAnswer::kDeclined;
    std::string message;  // written straight to standard error before the prompt ends
  };

  bool refuse_without_terminal();
  bool refuse_unshowable(const ConfirmQuestion& question);
  Outcome ask(const ConfirmQuestion& question, const PromptPoll& poll);
  bool show(std::string_view text);
  static std::string page_text(std::string_view header, size_t width, std::string_view rows,
                               std::string_view footer);
  std::string acknowledgement_number();
  void acknowledge(std::string_view title, End end);

  // Constant after construction.
  Console& console_;
  Clock& clock_;
  const std::function<bool(unsigned char out[2])> random_two_bytes_;
  const std::unique_ptr<TerminalReader> reader_;

  std::atomic<bool> terminal_unavailable_{false};
  // Only the question thread touches these.
  bool no_terminal_notice_printed_ = false;
  bool new_request_banner_ = false;
};

// The process-wide instance: process console, system clock, standard input.
ConsoleConfirm& process_console_confirm();

}  // namespace tolvex
