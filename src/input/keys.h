// Key names to PC/AT scan codes, and text to the strokes that type it.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "input/input_types.h"

namespace tolvex {

struct ScanCode {
  uint16_t code = 0;
  bool extended = false;
};

// Exact, case-sensitive lookup of a W3C key "code" name (109 rows).
std::optional<ScanCode> key_code_lookup(std::string_view name);

// Strict UTF-8 text to strokes in `out`: Tab and Enter (CR, LF, or CR LF
// once) as scan codes, other controls and DEL dropped, every other code
// point typed as UTF-16 units (press, then release). The number of strokes,
// or nullopt when the text is not strict UTF-8 or a code point's strokes do
// not all fit.
std::optional<size_t> text_to_keystrokes(std::string_view text, std::span<KeyStroke> out);

}  // namespace tolvex
