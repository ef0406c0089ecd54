// The decoding that turns captured command output into valid UTF-8.
//
// Command output is whatever bytes a program wrote (legacy code pages, binary
// noise, a byte-order mark); what reaches the server must be valid UTF-8, so
// every invalid run becomes one U+FFFD. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace tolvex {

// Captured output as valid UTF-8: a leading byte-order mark is dropped; valid
// text is returned unchanged; otherwise, line by line (a line ends after its
// line feed), a byte-order mark at the line's start is dropped and in a line
// that is not valid every run of invalid bytes becomes one U+FFFD.
std::string output_decode(std::string_view bytes);

}  // namespace tolvex
