// Text helpers of the command runner: UTF-8 checks, Unicode white space and
// the decoding that turns captured command output into valid UTF-8.
//
// Command output is whatever bytes a program wrote (legacy code pages, binary
// noise, a byte-order mark); what reaches the server must be valid UTF-8, so
// every invalid run becomes one U+FFFD. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex {

// Length of the well-formed UTF-8 sequence that starts text[at] (1 to 4), or
// 0 when the byte there does not start one (overlong forms, surrogates and
// code points above U+10FFFF are not well formed).
size_t utf8_sequence_length(std::string_view text, size_t at);

// Whether the whole text is well-formed UTF-8.
bool utf8_valid(std::string_view text);

// Characters in the text: each well-formed sequence counts one, and so does
// each byte that does not start one.
size_t utf8_char_count(std::string_view text);

// The Unicode white space set: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000 (the set trim_unicode_space of
// ops/paths.h trims). Returns the byte length of the white space character
// at text[at], or 0 when there is none.
size_t unicode_space_length(std::string_view text, size_t at);

// Captured output as valid UTF-8: a leading byte-order mark is dropped; valid
// text is returned unchanged; otherwise, line by line (a line ends after its
// line feed), a byte-order mark at the line's start is dropped and in a line
// that is not valid every run of invalid bytes becomes one U+FFFD.
std::string output_decode(std::string_view bytes);

}  // namespace tolvex
