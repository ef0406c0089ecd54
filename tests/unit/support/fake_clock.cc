#include "support/fake_clock.h"

#include <algorithm>
#include <chrono>

namespace tolvex::testing {

namespace {
// advance() notifies without the waiter's lock, so a notification can fall
// between a waiter's look at the time and its wait; this bounds how long
// such a waiter sleeps in real time before it looks again.
constexpr auto kMissedWakeBound = std::chrono::milliseconds(5);
}  // namespace

void FakeClock::wall_time(int64_t* seconds, int32_t* nanoseconds) const {
  const int64_t ms = now_ms_.load();
  *seconds = wall_base_s_.load() + ms / 1000;
  *nanoseconds = int32_t(ms % 1000) * 1'000'000;
}

void FakeClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           int64_t deadline_ms) {
  if (monotonic_ms() >= deadline_ms) return;
  {
    std::lock_guard<std::mutex> guard(waiters_mu_);
    waiters_.push_back(&cv);
  }
  if (monotonic_ms() < deadline_ms) cv.wait_for(lock, kMissedWakeBound);
  std::lock_guard<std::mutex> guard(waiters_mu_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &cv));
}

void FakeClock::advance(int64_t ms) {
  now_ms_ += ms;
  // Under waiters_mu_, so no waiter can unregister (and destroy its
  // condition variable) while it is notified.
  std::lock_guard<std::mutex> guard(waiters_mu_);
  for (std::condition_variable* cv : waiters_) cv->notify_all();
}

}  // namespace tolvex::testing
