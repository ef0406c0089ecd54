// A clock that tests drive by hand. sleep_ms advances time at once, so code
// that polls with sleeps runs through its deadlines without waiting.
// Any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace tolvex::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_ms = 1'000'000) : now_ms_(start_ms) {}
  int64_t monotonic_ms() const override { return now_ms_.load(); }
  void wall_time(int64_t* seconds, int32_t* nanoseconds) const override;
  void sleep_ms(int64_t ms) override { advance(ms); }
  void advance(int64_t ms) { now_ms_ += ms; }
  void set_wall(int64_t seconds) { wall_base_s_ = seconds; }

 private:
  std::atomic<int64_t> now_ms_;
  std::atomic<int64_t> wall_base_s_{1'700'000'000};
};

}  // namespace tolvex::testing
