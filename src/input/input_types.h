// The records of remote input as the platform's injection receives them,
// and the fixed sizes of one batch. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvex {

inline constexpr size_t kInputMaxEvents = 256;
inline constexpr size_t kInputMaxStrokes = 1024;
inline constexpr size_t kInputMaxHeldKeys = 16;

enum class MouseAction : uint8_t { kMove, kDown, kUp, kWheel };

struct MouseEvent {
  MouseAction action = MouseAction::kMove;
  int32_t x = 0;
  int32_t y = 0;
  int32_t button = 0;       // down and up only
  int32_t wheel_delta = 0;  // wheel only
};

// flags: bit 0 release (clear: press), bit 1 extended (E0 prefix), bit 2 the
// code is a UTF-16 code unit typed as a character.
inline constexpr uint16_t kStrokeRelease = 1;
inline constexpr uint16_t kStrokeExtended = 2;
inline constexpr uint16_t kStrokeUnicode = 4;

struct KeyStroke {
  uint16_t code = 0;
  uint16_t flags = 0;
  bool operator==(const KeyStroke&) const = default;
};

}  // namespace tolvex
