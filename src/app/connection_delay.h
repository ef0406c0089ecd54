// The reconnect delay of the connection loop: a randomised, doubling wait
// from 1 s up to 30 s (plus up to a quarter more), and the short time text
// that the console shows for it ("1.2s", "2s").
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tolvex {

inline constexpr int64_t kReconnectFirstDelayMs = 1000;
inline constexpr int64_t kReconnectMaxDelayMs = 30000;

// The base of the next wait: the current delay after a failed dial or
// hello, 1000 ms after a connection that had worked.
int64_t reconnect_base_ms(int64_t current_delay_ms, bool connection_failure);

// base + (r mod (base / 4 + 1)), where r is 4 random bytes read big-endian.
int64_t reconnect_wait_ms(int64_t base_ms, uint32_t random);

// The delay after the wait: 1000 ms when a reconnect was requested
// meanwhile, else twice the base, at most 30000 ms.
int64_t reconnect_next_delay_ms(int64_t base_ms, bool reconnect_requested);

// The wait rounded to tenths of a second by adding 50 ms: "%lu.%lus" when
// the tenths are not 0, else "%lus".
std::string reconnect_time_text(int64_t wait_ms);

}  // namespace tolvex
