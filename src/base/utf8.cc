/*
 * Decodes and validates UTF-8 by strict rules, with every helper built on utf8_sequence_length.
 * That function classifies the lead byte through expected_length, checks the second byte against
 * narrowed ranges, then checks the remaining continuation bytes. decode_utf8 turns an accepted
 * sequence into a code point. Validity, counting, repair and white-space trimming walk the text
 * one sequence at a time, and each treats a byte that starts no sequence as a one-byte step. Both
 * repair functions share walk_repair, so utf8_repaired_size and utf8_repair agree byte for byte on
 * the same input.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace tolvex {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The bounds of the second byte narrow for E0, ED, F0 and F4: that is what
// excludes overlong forms, surrogates and code points above U+10FFFF.
bool second_byte_ok(unsigned char lead, unsigned char c) {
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
  if (lead < 0xC2) return 0;  // stray continuation or overlong 2-byte lead
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  // A lead of F5 to FF would encode a value above U+10FFFF, so it starts no sequence.
  return 0;
}

// The top bit of each of eight bytes; a word ANDed with this gives zero only when all eight bytes
// are ASCII.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Calls on_valid(pos, len) for each valid sequence and on_bad_run() once for
// each maximal run of bytes that start none.
template <typename OnValid, typename OnBadRun>
void walk_repair(std::string_view text, OnValid on_valid, OnBadRun on_bad_run) {
  bool in_bad_run = false;
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      // Only the first byte of a bad run emits; e.g. bytes 80 80 41 give one bad-run call, then a
      // valid call for 'A'.
      if (!in_bad_run) on_bad_run();
      in_bad_run = true;
      ++i;
      continue;
    }
    in_bad_run = false;
    on_valid(i, len);
    i += len;
  }
}

}  // namespace

size_t utf8_sequence_length(const unsigned char* p, size_t avail) {
  if (avail == 0) return 0;
  const size_t len = expected_length(p[0]);
  // Plain ASCII answers 1; an invalid lead and a sequence cut short by the end of the buffer both
  // answer 0. Past this line len >= 2 and len <= avail, so p[1] can be read.
  if (len <= 1 || len > avail) return len == 1 ? 1 : 0;
  if (!second_byte_ok(p[0], p[1])) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (!is_continuation(p[i])) return 0;
  }
  return len;
}

Utf8Char decode_utf8(std::string_view text, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const size_t len = utf8_sequence_length(p, text.size() - pos);
  // The default Utf8Char: valid false, length 1.
  if (len == 0) return {};
  if (len == 1) return {p[0], 1, true};
  // The lead keeps 7 - len payload bits. E.g. E2 82 AC: E2 & 0x0F = 0x2, then (0x2 << 6) | 0x02 =
  // 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
  char32_t cp = p[0] & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return {cp, len, true};
}

bool utf8_valid(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Fast path: eight ASCII bytes are skipped at once, and memcpy reads the word with no
    // alignment requirement.
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t len = utf8_sequence_length(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t utf8_char_count(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const size_t len = utf8_sequence_length(text, i);
    // A byte that starts no sequence counts as one character and advances one byte, so the loop
    // always moves forward.
    i += len == 0 ? 1 : len;
  }
  return count;
}

size_t utf8_repaired_size(std::string_view text) {
  size_t size = 0;
  // Each bad run adds the 3 bytes of U+FFFD.
  walk_repair(text, [&](size_t, size_t len) { size += len; }, [&] { size += 3; });
  return size;
}

// out needs room for utf8_repaired_size(text) bytes, the count this same walk writes.
void utf8_repair(std::string_view text, char* out) {
  walk_repair(
      text,
      [&](size_t pos, size_t len) {
        std::memcpy(out, text.data() + pos, len);
        out += len;
      },
      [&] {
        std::memcpy(out, kReplacement, 3);
        out += 3;
      });
}

void utf8_repair_append(std::string& out, std::string_view text) {
  walk_repair(
      text, [&](size_t pos, size_t len) { out.append(text.substr(pos, len)); },
      [&] { out.append(kReplacement, 3); });
}

size_t utf8_encode(char32_t cp, char* out) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (cp < 0x80) {
    o[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    // E.g. U+00E9: 0xC0 | (0xE9 >> 6) = C3 and 0x80 | 0x29 = A9.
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

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

size_t unicode_space_length(std::string_view text, size_t at) {
  // A position at or past the end answers 0 without decoding, since decode_utf8 needs pos < size.
  if (at >= text.size()) return 0;
  const Utf8Char c = decode_utf8(text, at);
  return c.valid && is_unicode_space(c.code_point) ? c.length : 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (const size_t n = unicode_space_length(text, 0)) text.remove_prefix(n);
  for (;;) {
    size_t len = 0;
    // The last character starts at most 4 bytes before the end.
    for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
      const Utf8Char c = decode_utf8(text, text.size() - back);
      // Only a decode that ends exactly at the text's end is the last character. E.g. for a tail
      // E3 80 80 (U+3000), back 1 and back 2 start on continuation bytes and fail, and back 3
      // decodes with length 3 and is trimmed.
      if (c.valid && c.length == back) {
        // A valid last character that is not white space gives len 0, which ends the trim; so does
        // a tail where no decode fits.
        len = is_unicode_space(c.code_point) ? back : 0;
        break;
      }
    }
    if (len == 0) return text;
    text.remove_suffix(len);
  }
}

}  // namespace tolvex
