// Time as a seam. Every time-out and deadline reads the monotonic clock in
// milliseconds; wall-clock time is only for notices and RFC 3339 texts.
// Code that waits takes a Clock& so tests can drive time with FakeClock
// (tests/unit/support). SystemClock is safe from any thread.
#pragma once

#include <cstdint>

namespace tolvex {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on a monotonic scale with an arbitrary origin.
  virtual int64_t monotonic_ms() const = 0;
  // Wall-clock time: seconds and nanoseconds since the Unix epoch.
  virtual void wall_time(int64_t* seconds, int32_t* nanoseconds) const = 0;
  virtual void sleep_ms(int64_t ms) = 0;
};

// The real clock, process-wide.
Clock& system_clock();

// Shorthand for system_clock().monotonic_ms().
int64_t monotonic_ms();

}  // namespace tolvex
