/*
 * Tests the reconnect timing helpers. reconnect_base_ms picks the base wait,
 * reconnect_next_delay_ms doubles it up to a 30 s cap or resets it, reconnect_wait_ms adds random
 * spread, and reconnect_time_text formats the wait for log lines.
 */
#include "app/connection_delay.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvex {
namespace {

TEST(ReconnectDelayTest, WaitIsBasePlusUpToAQuarter) {
  struct Case {
    int64_t base;
    uint32_t random;
    int64_t wait;
  };
  // The spread is random modulo base/4 + 1, so it runs from 0 to a full quarter. For 1000 the
  // modulus is 251, so 250 adds 250 and 251 adds 0. A base of 3 has modulus 1 and never spreads,
  // while 4 has modulus 2.
  const Case cases[] = {
      {1000, 0, 1000},
      {1000, 250, 1250},
      {1000, 251, 1000},
      {1000, 0xFFFFFFFF, 1000 + 0xFFFFFFFFu % 251},
      {2000, 501, 2000},
      {2000, 500, 2500},
      {30000, 7500, 37500},
      {30000, 7501, 30000},
      {3, 0, 3},
      {3, 1, 3},
      {4, 1, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reconnect_wait_ms(c.base, c.random), c.wait) << c.base << " " << c.random;
  }
}

// Repeated dial failures: 1000-1250, 2000-2500, 4000-5000, 8000-10000,
// 16000-20000, then 30000-37500 every time.
TEST(ReconnectDelayTest, DoublingSequenceAfterFailures) {
  const std::vector<int64_t> bases = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  int64_t delay = kReconnectFirstDelayMs;
  for (int64_t expected : bases) {
    const int64_t base = reconnect_base_ms(delay, /*connection_failure=*/true);
    EXPECT_EQ(base, expected);
    EXPECT_EQ(reconnect_wait_ms(base, 0), expected);
    // expected/4 is the largest spread, so it must add exactly a quarter.
    EXPECT_EQ(reconnect_wait_ms(base, uint32_t(expected / 4)), expected + expected / 4);
    delay = reconnect_next_delay_ms(base, false);
  }
}

TEST(ReconnectDelayTest, WorkingConnectionAndReconnectRequestStartOver) {
  // A pass without a connection failure restarts at 1000 ms. A reconnect request resets the next
  // delay to 1000; otherwise 16000 doubles but is capped at 30000.
  EXPECT_EQ(reconnect_base_ms(16000, /*connection_failure=*/false), 1000);
  EXPECT_EQ(reconnect_next_delay_ms(16000, /*reconnect_requested=*/true), 1000);
  EXPECT_EQ(reconnect_next_delay_ms(16000, false), 30000);
  EXPECT_EQ(reconnect_next_delay_ms(1000, false), 2000);
}

TEST(ReconnectDelayTest, TimeText) {
  struct Case {
    int64_t wait;
    const char* text;
  };
  // Milliseconds are rounded half-up to tenths and a trailing .0 is dropped: 1249 gives 1.2s, 1250
  // gives 1.3s and 1960 gives 2s.
  const Case cases[] = {
      {1234, "1.2s"}, {1960, "2s"},   {1000, "1s"},     {1049, "1s"},   {1050, "1.1s"},
      {1249, "1.2s"}, {1250, "1.3s"}, {37500, "37.5s"}, {30000, "30s"}, {949, "0.9s"},
      {950, "1s"},    {0, "0s"},      {29950, "30s"},
  };
  for (const Case& c : cases) EXPECT_EQ(reconnect_time_text(c.wait), c.text) << c.wait;
}

}  // namespace
}  // namespace tolvex
