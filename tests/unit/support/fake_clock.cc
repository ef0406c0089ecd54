#include "support/fake_clock.h"

namespace tolvex::testing {

void FakeClock::wall_time(int64_t* seconds, int32_t* nanoseconds) const {
  const int64_t ms = now_ms_.load();
  *seconds = wall_base_s_.load() + ms / 1000;
  *nanoseconds = int32_t(ms % 1000) * 1'000'000;
}

}  // namespace tolvex::testing
