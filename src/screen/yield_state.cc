#include "screen/yield_state.h"

#include <algorithm>

namespace tolvex {

namespace {

constexpr int64_t kSampleCap = 60'000;
constexpr int64_t kHighMs = 240;
constexpr int64_t kLowMs = 144;
constexpr int64_t kHighHoldMs = 2'000;
constexpr int64_t kSlowStartInterval = 125;
constexpr int64_t kAdjustPeriodMs = 1'000;
constexpr int64_t kRevertPeriodMs = 5'000;
constexpr int64_t kFullscreenInterval = 500;

}  // namespace

void YieldState::update(int64_t capture_ms, int64_t now_ms) {
  const int64_t t = std::clamp<int64_t>(capture_ms, 0, kSampleCap);
  if (samples_ == 0) {
    smoothed_ms_ = t;
  } else {
    smoothed_ms_ = (3 * smoothed_ms_ + t + 2) / 4;
  }
  if (samples_ < 3) {
    ++samples_;
    return;
  }
  if (!slow_) {
    if (smoothed_ms_ < kHighMs) {
      high_since_ms_.reset();
    } else if (!high_since_ms_) {
      high_since_ms_ = now_ms;
    } else if (now_ms - *high_since_ms_ >= kHighHoldMs) {
      enter_slow(now_ms);
    }
    return;
  }
  if (smoothed_ms_ < kLowMs) {
    leave_slow();
    return;
  }
  sum_ms_ += t;
  ++count_;
  if (count_ >= 3 && now_ms - last_adjust_ms_ >= adjust_period_ms_) adjust(now_ms);
}

void YieldState::enter_slow(int64_t now_ms) {
  slow_ = true;
  interval_ms_ = kSlowStartInterval;
  previous_interval_ms_ = 0;
  previous_ratio_ = 0;
  adjust_period_ms_ = kAdjustPeriodMs;
  last_adjust_ms_ = now_ms;
  sum_ms_ = 0;
  count_ = 0;
}

void YieldState::leave_slow() {
  slow_ = false;
  high_since_ms_.reset();
  interval_ms_ = 0;
  previous_interval_ms_ = 0;
  sum_ms_ = 0;
  count_ = 0;
}

// A shorter interval that made captures disproportionately dearer is taken
// back; otherwise the interval shrinks by a quarter until it is short enough
// to leave slow mode.
void YieldState::adjust(int64_t now_ms) {
  const int64_t m = std::max<int64_t>(interval_ms_, 1);
  const int64_t ratio = sum_ms_ * 1000 / count_ / m;
  sum_ms_ = 0;
  count_ = 0;
  last_adjust_ms_ = now_ms;
  if (previous_interval_ms_ != 0 && 5 * previous_ratio_ < 4 * ratio) {
    interval_ms_ = previous_interval_ms_;
    previous_interval_ms_ = 0;
    adjust_period_ms_ = kRevertPeriodMs;
    return;
  }
  if (3 * m < 200) {
    leave_slow();
    return;
  }
  previous_interval_ms_ = m;
  previous_ratio_ = ratio;
  interval_ms_ = 3 * m / 4;
  adjust_period_ms_ = kAdjustPeriodMs;
}

std::optional<Yield> YieldState::compute(bool display_state_known, bool fullscreen,
                                         bool no_yield) const {
  if (!display_state_known) return std::nullopt;
  Yield y;
  if (fullscreen) {
    y = Yield{"fullscreen", 2, kFullscreenInterval, false};
  } else if (slow_) {
    const int64_t i = interval_ms_ >= 1 && interval_ms_ <= kSlowStartInterval ? interval_ms_
                                                                              : kSlowStartInterval;
    y = Yield{"slow", int(1000 / i), i, false};
  } else {
    return std::nullopt;
  }
  if (no_yield) {
    y.min_interval_ms = 0;
    y.held = true;
  }
  return y;
}

}  // namespace tolvex
