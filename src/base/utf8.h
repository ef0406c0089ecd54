// The one UTF-8 decoder of the program, and the helpers built on it: strict
// validity, character counts, repair of invalid runs, encoding, and the
// Unicode white space set.
//
// Strict means: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF. Remote text, command output, JSON strings and stored names are
// all judged by these same rules. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex {

// One character of UTF-8 text. An undecodable byte (a bad lead byte, a
// truncated, overlong or surrogate sequence, or above U+10FFFF) is reported
// as valid == false with length 1, so a walk never stalls.
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 1;
  bool valid = false;
};

// Decodes the character that starts at text[pos]; pos must be < text.size().
Utf8Char decode_utf8(std::string_view text, size_t pos);

// Length (1-4) of the valid sequence that starts at p, looking at no more
// than avail bytes; 0 when no valid sequence starts there (or avail is 0).
size_t utf8_sequence_length(const unsigned char* p, size_t avail);
inline size_t utf8_sequence_length(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  return utf8_sequence_length(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at);
}

// True when the whole text is valid UTF-8.
bool utf8_valid(std::string_view text);

// Characters in text: each valid sequence counts one, and so does each byte
// that does not start one.
size_t utf8_char_count(std::string_view text);

// The repair: every maximal run of bytes that do not start a valid sequence
// becomes one U+FFFD (EF BF BD). utf8_repaired_size tells how many bytes
// utf8_repair writes for the same input.
size_t utf8_repaired_size(std::string_view text);
void utf8_repair(std::string_view text, char* out);
void utf8_repair_append(std::string& out, std::string_view text);

// Writes the UTF-8 form of cp (below 0x110000, not a surrogate) at out;
// returns the byte count.
size_t utf8_encode(char32_t cp, char* out);

// The Unicode white space set: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool is_unicode_space(char32_t cp);

// Byte length of the white space character at text[at], or 0 when there is
// none there.
size_t unicode_space_length(std::string_view text, size_t at);

// text without the Unicode white space at its start and end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tolvex
