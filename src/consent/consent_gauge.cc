/*
 * Implements the prompt gauge with compare-and-swap retry loops over one atomic word. begin starts
 * a new episode when the count was zero and otherwise adds one. end subtracts one but never goes
 * below zero. episode reports 0 whenever nothing is on screen.
 */
#include "consent/consent_gauge.h"

namespace tolvex {

namespace {

constexpr uint32_t kCountMask = 0xFFFF;

uint32_t count_of(uint32_t word) { return word & kCountMask; }
uint32_t episode_of(uint32_t word) { return word >> 16; }

uint32_t after_begin(uint32_t word) {
  if (count_of(word) == 0) {
    // Episode 0 is kept for "nothing on screen", so the episode after 0xFFFF wraps to 1 rather
    // than 0.
    const uint32_t next = episode_of(word) == 0xFFFF ? 1 : episode_of(word) + 1;
    return (next << 16) | 1;
  }
  if (count_of(word) == kCountMask) return word;
  return word + 1;
}

}  // namespace

void PromptGauge::begin() {
  uint32_t seen = word_.load();
  while (!word_.compare_exchange_weak(seen, after_begin(seen))) {
  }
}

void PromptGauge::end() {
  uint32_t seen = word_.load();
  while (count_of(seen) != 0 && !word_.compare_exchange_weak(seen, seen - 1)) {
  }
}

uint16_t PromptGauge::episode() const {
  const uint32_t word = word_.load();
  return count_of(word) == 0 ? 0 : static_cast<uint16_t>(episode_of(word));
}

PromptGauge& local_prompt_gauge() {
  static PromptGauge gauge;
  return gauge;
}

}  // namespace tolvex
