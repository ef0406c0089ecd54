// What pairing shows and reads in the terminal, as a seam: the console
// writer and the process-wide terminal reader in the agent, a script in
// tests.
//
// Lines come from the one terminal reader of the process, so that a line is
// never split between two readers; a line reaches pairing only when it was
// typed after the last input_shown(), so nothing typed before a question
// appeared answers it. Only printable ASCII is kept, at most 255 characters.
//
// One thread at a time reads (the pairing flow's thread); write and notice:
// any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolvex {

class PairConsole {
 public:
  enum class Read { kLine, kStopped, kClosed };

  virtual ~PairConsole() = default;
  // stream 1: standard output, 2: standard error.
  virtual void write(int stream, std::string_view text) = 0;
  // A time-stamped activity notice.
  virtual void notice(std::string_view text) = 0;
  // A question or prompt is completely on screen now.
  virtual void input_shown() = 0;
  // Waits for a line typed after the last input_shown(). stop is asked at
  // once after a call of waker() and at least once a second: true ends the
  // wait with kStopped. kClosed: there is no more input (for good).
  virtual Read read_line(std::string& line, const std::function<bool()>& stop) = 0;
  // A call that makes a running read_line ask its stop again now; any
  // thread. It must stay callable after this console is gone (the stop
  // callback may run late): empty when there is nothing to wake.
  virtual std::function<void()> waker() { return {}; }
};

// Printable ASCII only, at most 255 characters.
std::string clean_console_line(std::string_view raw);

// Yes for "y" or "Y" alone or "yes" in any case, after leading spaces.
bool is_yes_answer(std::string_view line);

// The agent's console: console writer and the process-wide terminal reader.
std::unique_ptr<PairConsole> make_terminal_pair_console();

}  // namespace tolvex
