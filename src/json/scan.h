// Byte scanners for the hot loops of the reader and the writer: each returns
// the first position in [p, end) holding a byte of interest, or end. SSE2 is
// part of x86-64; other targets take the byte loop. Never reads outside
// [p, end). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvex::json_detail {

// Ends the plain copy of a string body: '"', '\\', a control byte (< 0x20)
// or a byte from 0x80 up.
struct string_special {
  static bool byte(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }
#if defined(__SSE2__)
  // Bytes from 0x80 up are negative as signed, so one signed "< 0x20"
  // catches control bytes and high bytes together.
  static int mask(__m128i x) {
    __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    __m128i low_or_high = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), low_or_high));
  }
#endif
};

// Ends a run copied unchanged while decoding escapes: '\\' or < 0x20.
struct decode_special {
  static bool byte(unsigned char c) { return c == '\\' || c < 0x20; }
#if defined(__SSE2__)
  static int mask(__m128i x) {
    __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    __m128i low_or_high = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
    __m128i not_high = _mm_cmpgt_epi8(x, _mm_set1_epi8(-1));
    return _mm_movemask_epi8(_mm_or_si128(slash, _mm_and_si128(low_or_high, not_high)));
  }
#endif
};

template <class Kind>
inline const char* scan_until(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    int mask = Kind::mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !Kind::byte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// --- whole-string scans ------------------------------------------------------

// Bit i set when block[i] == c, for the 64 bytes at block.
inline uint64_t match64(const char* block, char c) {
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(c);
  uint64_t bits = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    bits |= uint64_t(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, needle)))) << (16 * k);
  }
  return bits;
#else
  uint64_t bits = 0;
  for (int i = 0; i < 64; ++i) bits |= uint64_t(block[i] == c) << i;
  return bits;
#endif
}

// The bytes of a 64-byte block that a backslash escapes: those right after a
// run of backslashes of odd length. *carry is 1 when the previous block
// ended inside such a run (its last backslash escapes this block's first
// byte) and is updated for the next block. Runs are told apart by adding
// their start bits to them: the carry of the addition ends each run, and the
// parity of where it started and ended gives its length's parity.
inline uint64_t escaped_bytes(uint64_t backslashes, uint64_t* carry) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  constexpr uint64_t kOdd = ~kEven;
  const uint64_t starts = backslashes & ~(backslashes << 1);
  // A run continuing from the previous block counts its start as odd.
  const uint64_t even_start_mask = kEven ^ *carry;
  const uint64_t even_starts = starts & even_start_mask;
  const uint64_t odd_starts = starts & ~even_start_mask;
  const uint64_t even_carries = backslashes + even_starts;
  uint64_t odd_carries = backslashes + odd_starts;
  const bool ends_odd = odd_carries < backslashes;  // the addition overflowed
  odd_carries |= *carry;
  *carry = ends_odd ? 1 : 0;
  const uint64_t even_carry_ends = even_carries & ~backslashes;
  const uint64_t odd_carry_ends = odd_carries & ~backslashes;
  return (even_carry_ends & kOdd) | (odd_carry_ends & kEven);
}

// The closing quote of a string whose body continues at p, p not being the
// byte after an escaping backslash: the first '"' in [p, end) that no
// backslash escapes, or nullptr when there is none. Reads whole 64-byte
// blocks, so an escape-dense text costs no more than a plain one; the last
// short block is copied out first, so nothing past end is read.
inline const char* find_closing_quote(const char* p, const char* end) {
  uint64_t carry = 0;
  while (p < end) {
    const char* block = p;
    char padded[64];
    const size_t left = static_cast<size_t>(end - p);
    if (left < 64) {
      std::memset(padded, 0, sizeof padded);  // NUL is neither '"' nor '\\'
      std::memcpy(padded, p, left);
      block = padded;
    }
    const uint64_t quotes = match64(block, '"');
    const uint64_t backslashes = match64(block, '\\');
    uint64_t closing = quotes;
    if (backslashes != 0 || carry != 0) closing &= ~escaped_bytes(backslashes, &carry);
    if (closing != 0) return p + __builtin_ctzll(closing);
    p += 64;
  }
  return nullptr;
}

// Whether [text, text + n) is strict UTF-8: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF, no truncated sequence (the verdict of
// utf8_valid in base/utf8.h, which tells the reader when to repair). Skips
// ASCII 16 bytes at a time and checks each sequence in place.
inline bool valid_utf8(const char* text, size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const auto* e = s + n;
  while (s < e) {
#if defined(__SSE2__)
    if (e - s >= 16) {
      int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
      if (high == 0) {
        s += 16;
        continue;
      }
      s += __builtin_ctz(static_cast<unsigned>(high));
    }
#endif
    const unsigned c = *s;
    if (c < 0x80) {
      ++s;
      continue;
    }
    const ptrdiff_t left = e - s;
    if (c < 0xC2) return false;  // a continuation byte, or an overlong 2-byte lead
    if (c < 0xE0) {
      if (left < 2 || (s[1] & 0xC0) != 0x80) return false;
      s += 2;
      continue;
    }
    if (c < 0xF0) {
      if (left < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return false;
      if ((c == 0xE0 && s[1] < 0xA0) || (c == 0xED && s[1] > 0x9F)) return false;
      s += 3;
      continue;
    }
    if (c < 0xF5) {
      if (left < 4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return false;
      if ((c == 0xF0 && s[1] < 0x90) || (c == 0xF4 && s[1] > 0x8F)) return false;
      s += 4;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace tolvex::json_detail
