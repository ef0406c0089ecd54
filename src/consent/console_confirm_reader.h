// The terminal reader behind console questions, and the answer state it
// shares with them.
//
// One reader thread reads the input descriptor (standard input for the
// process-wide instance) in chunks of 4096 bytes and splits it into lines. A
// line reaches a question only when a question is listening, no other answer
// is pending, and the line's first byte was read at or after the moment the
// question text was completely shown; every other line is dropped. So nothing
// typed before a question was on screen can answer it.
//
// Threads: the reader thread; one question thread at a time calls the other
// methods. The answer lock guards the state below and is never held while
// calling out (the poll callback runs without it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"

namespace tolvex {

class TerminalReader {
 public:
  static constexpr size_t kChunkBytes = 4096;
  static constexpr size_t kMaxLineBytes = 65535;
  static constexpr int64_t kTooFastMs = 1000;
  static constexpr int64_t kPollSliceMs = 100;
  // A withdrawal seen this close to the deadline counts as an expiry.
  static constexpr int64_t kWithdrawnNearDeadlineMs = 251;

  enum class Outcome { kLine, kWithdrawn, kExpired, kGone };
  struct Answer {
    Outcome outcome = Outcome::kGone;
    std::string line;       // kLine: the line without LF and one trailing CR
    bool too_fast = false;  // kLine: delivered < 1 s after the question was shown
  };

  // Returns 0 to go on, 1 when the question was withdrawn, 2 when it expired.
  using Poll = std::function<int()>;

  // A detached reader is for an owner that is never destroyed (the
  // process-wide one): its thread is not joined, even when it ends on its
  // own at the end of input.
  TerminalReader(int input_fd, Clock& clock, bool detached = false);
  // Stops the reader thread (if it started) and waits for it. Not for a
  // detached reader.
  ~TerminalReader();
  TerminalReader(const TerminalReader&) = delete;
  TerminalReader& operator=(const TerminalReader&) = delete;

  // Starts the reader thread the first time; false when it could not be
  // started (then or before).
  bool ensure_started();
  // Whether the reader has ended (end of input, read error, overlong line)
  // while no answer is pending for a question.
  bool gone_without_answer() TVX_EXCLUDES(mu_);

  // Whether a question is waiting for an answer line now. Any thread.
  bool listening() TVX_EXCLUDES(mu_);

  // After a question text was written: discard unread terminal input, record
  // the shown time and drop any pending line.
  void question_shown() TVX_EXCLUDES(mu_);

  // Waits for one answer line. deadline: monotonic ms, or none to wait
  // without limit; poll may be empty and is asked every slice_ms, and at
  // once after wake().
  Answer wait_for_answer(std::optional<int64_t> deadline, const Poll& poll, int64_t slice_ms = kPollSliceMs);

  // Something a waiting question's poll looks at has changed: the wait asks
  // it again now instead of at the end of its slice. Any thread.
  void wake() TVX_EXCLUDES(mu_);

 private:
  void run();
  Answer wait_loop(std::optional<int64_t> deadline, const Poll& poll, int64_t slice_ms) TVX_EXCLUDES(mu_);
  void deliver(std::string line, int64_t first_byte_ms) TVX_EXCLUDES(mu_);

  // Constant after construction.
  const int input_fd_;
  Clock& clock_;
  const bool detached_;

  // Touched only by the question thread (and the destructor).
  bool start_attempted_ = false;
  bool started_ = false;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::thread thread_;

  // The answer state.
  Mutex mu_;
  std::condition_variable cv_;
  bool gone_ TVX_GUARDED_BY(mu_) = false;
  bool listening_ TVX_GUARDED_BY(mu_) = false;
  bool pending_ TVX_GUARDED_BY(mu_) = false;
  bool woken_ TVX_GUARDED_BY(mu_) = false;
  std::string pending_line_ TVX_GUARDED_BY(mu_);
  int64_t pending_delivered_ms_ TVX_GUARDED_BY(mu_) = 0;
  int64_t shown_ms_ TVX_GUARDED_BY(mu_) = 0;
};

}  // namespace tolvex
