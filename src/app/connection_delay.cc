/*
 * Computes the reconnect wait. After a failed dial or hello, the wait keeps doubling from the
 * current delay; after a connection that had worked, it starts again at 1000 ms. A random spread
 * of up to a quarter of the base is added to each wait.
 */
#include "app/connection_delay.h"

#include <algorithm>
#include <cstdio>

namespace tolvex {

int64_t reconnect_base_ms(int64_t current_delay_ms, bool connection_failure) {
  return connection_failure ? current_delay_ms : kReconnectFirstDelayMs;
}

int64_t reconnect_wait_ms(int64_t base_ms, uint32_t random) {
  // Example: base 1000 gives a spread of 251, so the wait falls between 1000 and 1250 ms.
  const uint64_t spread = uint64_t(base_ms) / 4 + 1;
  return base_ms + int64_t(random % spread);
}

int64_t reconnect_next_delay_ms(int64_t base_ms, bool reconnect_requested) {
  if (reconnect_requested) return kReconnectFirstDelayMs;
  return std::min(base_ms * 2, kReconnectMaxDelayMs);
}

std::string reconnect_time_text(int64_t wait_ms) {
  // Example: 1249 ms becomes 1299, which gives "1.2s"; 950 ms becomes 1000, which gives "1s".
  const unsigned long rounded = static_cast<unsigned long>(std::max<int64_t>(wait_ms, 0) + 50);
  const unsigned long seconds = rounded / 1000;
  const unsigned long tenths = rounded % 1000 / 100;
  char text[48];
  if (tenths != 0) {
    std::snprintf(text, sizeof text, "%lu.%lus", seconds, tenths);
  } else {
    std::snprintf(text, sizeof text, "%lus", seconds);
  }
  return text;
}

}  // namespace tolvex
