// Byte scanners for the hot loops of the reader and the writer: each returns
// the first position in [p, end) holding a byte of interest, or end. SSE2 is
// part of x86-64; other targets take the byte loop. Never reads outside
// [p, end). Pure; any thread.
#pragma once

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

// Candidates for the closing quote of a string: '"' or '\\'.
struct quote_or_slash {
  static bool byte(unsigned char c) { return c == '"' || c == '\\'; }
#if defined(__SSE2__)
  static int mask(__m128i x) {
    __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    return _mm_movemask_epi8(_mm_or_si128(quote, slash));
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

}  // namespace tolvex::json_detail
