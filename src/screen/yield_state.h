// The capture-cost "yield": when captures get slow, or a full-screen
// application has the display, frames are spaced out. Plain value guarded
// by the screen lock of its owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvex {

struct Yield {
  std::string_view reason;  // "fullscreen" or "slow"
  int fps = 0;
  int64_t min_interval_ms = 0;  // 0 when the caller asked for no yield
  bool held = false;            // a yield applied but was not honoured
};

class YieldState {
 public:
  // Feeds one capture time (ms) measured at now_ms.
  void update(int64_t capture_ms, int64_t now_ms);
  // The yield for the next frame; none when the display state is unknown
  // (always on Linux) or nothing applies.
  std::optional<Yield> compute(bool display_state_known, bool fullscreen, bool no_yield) const;

  bool slow() const { return slow_; }
  int64_t interval_ms() const { return interval_ms_; }
  int64_t smoothed_ms() const { return smoothed_ms_; }

  int64_t last_capture_start_ms = 0;

 private:
  void enter_slow(int64_t now_ms);
  void leave_slow();
  void adjust(int64_t now_ms);

  int64_t smoothed_ms_ = 0;
  int samples_ = 0;  // up to 3
  bool slow_ = false;
  std::optional<int64_t> high_since_ms_;
  int64_t interval_ms_ = 0;
  int64_t previous_interval_ms_ = 0;
  int64_t previous_ratio_ = 0;
  int64_t last_adjust_ms_ = 0;
  int64_t adjust_period_ms_ = 0;
  int64_t sum_ms_ = 0;
  int64_t count_ = 0;
};

}  // namespace tolvex
