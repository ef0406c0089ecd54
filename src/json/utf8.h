// Strict UTF-8 checks shared by the reader (repair of decoded strings) and
// the writer (which bytes may be copied). Strict means: no overlong forms, no
// encoded surrogates, nothing above U+10FFFF. Pure functions; any thread.
#pragma once

#include <cstddef>

namespace tolvex::json_detail {

// Length (1-4) of the valid UTF-8 sequence that starts at p, looking at no
// more than avail bytes; 0 when no valid sequence starts there.
size_t utf8_sequence_length(const unsigned char* p, size_t avail);

// True when all n bytes at p are valid UTF-8.
bool utf8_valid(const char* p, size_t n);

// The repair: every maximal run of bytes that do not start a valid sequence
// becomes one U+FFFD (EF BF BD). utf8_repaired_size tells how many bytes
// utf8_repair writes for the same input.
size_t utf8_repaired_size(const char* p, size_t n);
void utf8_repair(const char* p, size_t n, char* out);

// Appends the UTF-8 form of code point cp (below 0x110000, not a surrogate)
// at out; returns the byte count.
size_t utf8_encode(unsigned cp, char* out);

}  // namespace tolvex::json_detail
