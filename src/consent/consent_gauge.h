// The local prompt gauge: how many local questions are on screen right now
// and which "episode" of questions this is, in one lock-free 32-bit word.
//
// Low 16 bits: questions on screen (saturating at 65535). High 16 bits: the
// episode number, raised each time the count leaves 0 (after 65535 it wraps
// to 1, never to 0). Remote input reads the episode to pause itself once per
// episode while the person is being asked something. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace tolvex {

class PromptGauge {
 public:
  explicit PromptGauge(uint32_t word = 0) : word_(word) {}
  PromptGauge(const PromptGauge&) = delete;
  PromptGauge& operator=(const PromptGauge&) = delete;

  void begin();
  void end();
  // The episode while at least one question is on screen, else 0.
  uint16_t episode() const;

 private:
  std::atomic<uint32_t> word_;
};

// The process-wide gauge.
PromptGauge& local_prompt_gauge();

}  // namespace tolvex
