/*
 * Checks, measures, repairs and encodes UTF-8 under strict rules: no overlong forms, no surrogates
 * and nothing above U+10FFFF. utf8_sequence_length is the core: it answers the length of one
 * well-formed sequence at p, or 0. utf8_valid, utf8_repaired_size and utf8_repair all step through
 * the text with it, so all three agree on which bytes are bad. The last two share one rule: each
 * maximal run of bytes that start no valid sequence becomes a single U+FFFD of 3 bytes. A caller
 * sizes the output with utf8_repaired_size, then fills it with utf8_repair.
 */
#include "json/utf8.h"

#include <cstdint>
#include <cstring>

namespace tolvex::json_detail {

namespace {

// Continuation bytes have the form 10xxxxxx, that is 0x80 to 0xBF.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The bounds of the second byte narrow for E0, ED, F0 and F4: that is what
// excludes overlong forms, surrogates and code points above U+10FFFF.
bool second_byte_ok(unsigned char lead, unsigned char c) {
  // Examples: E0 80 80 would be an overlong U+0000 (0x80 < 0xA0), ED A0 80 would be the surrogate
  // U+D800, and F4 90 80 80 would be U+110000; all three are rejected here.
  switch (lead) {
    case 0xE0: return c >= 0xA0 && c <= 0xBF;
    case 0xED: return c >= 0x80 && c <= 0x9F;
    case 0xF0: return c >= 0x90 && c <= 0xBF;
    case 0xF4: return c >= 0x80 && c <= 0x8F;
    default: return is_continuation(c);
  }
}

size_t expected_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and F5 to FF could only start sequences above
  // U+10FFFF, so they answer 0.
  if (lead < 0xC2) return 0;  // stray continuation or overlong 2-byte lead
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

// The top bit of each of 8 bytes; a word ANDed with it gives zero only when all 8 bytes are ASCII,
// whatever the byte order.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

}  // namespace

size_t utf8_sequence_length(const unsigned char* p, size_t avail) {
  if (avail == 0) return 0;
  size_t len = expected_length(p[0]);
  // A truncated sequence (len > avail) answers 0, so callers advance by one byte. This also
  // ensures p[1] is read only when at least 2 bytes remain.
  if (len <= 1 || len > avail) return len == 1 ? 1 : 0;
  if (!second_byte_ok(p[0], p[1])) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (!is_continuation(p[i])) return 0;
  }
  return len;
}

bool utf8_valid(const char* p, size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  size_t i = 0;
  while (i < n) {
    // The 8-byte ASCII skip runs only while 8 bytes remain; the tail, and any word with a high
    // byte, goes sequence by sequence.
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    size_t len = utf8_sequence_length(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t utf8_repaired_size(const char* p, size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  size_t size = 0;
  bool in_bad_run = false;
  // Example: 'a' FF FE 'b' gives 1 + 3 + 1 = 5, since FF and FE form one bad run. A truncated E2
  // 82 at the end gives 3: E2 fails as short, and 82 fails inside the same run.
  for (size_t i = 0; i < n;) {
    size_t len = utf8_sequence_length(s + i, n - i);
    if (len == 0) {
      if (!in_bad_run) size += 3;
      in_bad_run = true;
      ++i;
      continue;
    }
    in_bad_run = false;
    size += len;
    i += len;
  }
  return size;
}

// out must hold utf8_repaired_size(p, n) bytes; no NUL is written.
void utf8_repair(const char* p, size_t n, char* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  bool in_bad_run = false;
  for (size_t i = 0; i < n;) {
    size_t len = utf8_sequence_length(s + i, n - i);
    if (len == 0) {
      if (!in_bad_run) {
        std::memcpy(out, "\xEF\xBF\xBD", 3);
        out += 3;
      }
      in_bad_run = true;
      ++i;
      continue;
    }
    in_bad_run = false;
    std::memcpy(out, p + i, len);
    out += len;
    i += len;
  }
}

// Writes 1 to 4 bytes and answers the count. Example: U+20AC gives E0 | 0x2 = E2, 80 | 0x02 = 82
// and 80 | 0x2C = AC.
size_t utf8_encode(unsigned cp, char* out) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (cp < 0x80) {
    o[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace tolvex::json_detail
