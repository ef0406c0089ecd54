// Time as a seam. Every time-out and deadline reads the monotonic clock in
// milliseconds; wall-clock time is only for notices and RFC 3339 texts.
// Code that waits takes a Clock& so tests can drive time with FakeClock
// (tests/unit/support): sleeps go through sleep_ms, and waits on a condition
// variable with a time-out through wait_until, so that a fake clock can end
// them when the test moves time. SystemClock is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolvex {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on a monotonic scale with an arbitrary origin.
  virtual int64_t monotonic_ms() const = 0;
  // Wall-clock time: seconds and nanoseconds since the Unix epoch.
  virtual void wall_time(int64_t* seconds, int32_t* nanoseconds) const = 0;
  virtual void sleep_ms(int64_t ms) = 0;
  // Waits on cv, with lock held as for std::condition_variable::wait, until
  // it is notified or this clock reaches deadline_ms; returns at once when
  // the deadline has passed. Like any condition wait it may return early, so
  // callers loop over their condition and the deadline. The default waits
  // in real time for the time left on this clock.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          int64_t deadline_ms);
};

// The real clock, process-wide.
Clock& system_clock();

// Shorthand for system_clock().monotonic_ms().
int64_t monotonic_ms();

}  // namespace tolvex
