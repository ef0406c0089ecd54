// A clock that tests drive by hand. sleep_ms advances time at once, so code
// that polls with sleeps runs through its deadlines without waiting. A
// wait_until does not move time: it ends when the waiter is notified, or
// when the test moves time (advance wakes every waiter, which then looks at
// its deadline again). Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace tolvex::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_ms = 1'000'000) : now_ms_(start_ms) {}
  int64_t monotonic_ms() const override { return now_ms_.load(); }
  void wall_time(int64_t* seconds, int32_t* nanoseconds) const override;
  void sleep_ms(int64_t ms) override { advance(ms); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  int64_t deadline_ms) override;
  void advance(int64_t ms);
  void set_wall(int64_t seconds) { wall_base_s_ = seconds; }

 private:
  std::atomic<int64_t> now_ms_;
  std::atomic<int64_t> wall_base_s_{1'700'000'000};
  std::mutex waiters_mu_;
  std::vector<std::condition_variable*> waiters_;  // guarded by waiters_mu_
};

}  // namespace tolvex::testing
