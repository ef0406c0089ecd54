#include "ops/proc_text.h"

namespace tolvex {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Allowed range of the second byte for a given lead byte; the later bytes are
// always 80..BF.
bool second_byte_ok(unsigned char lead, unsigned char c) {
  switch (lead) {
    case 0xE0: return in_range(c, 0xA0, 0xBF);
    case 0xED: return in_range(c, 0x80, 0x9F);
    case 0xF0: return in_range(c, 0x90, 0xBF);
    case 0xF4: return in_range(c, 0x80, 0x8F);
    default: return in_range(c, 0x80, 0xBF);
  }
}

size_t expected_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (in_range(lead, 0xC2, 0xDF)) return 2;
  if (in_range(lead, 0xE0, 0xEF)) return 3;
  if (in_range(lead, 0xF0, 0xF4)) return 4;
  return 0;
}

uint32_t decode_at(std::string_view text, size_t at, size_t len) {
  auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(text[at + i])); };
  switch (len) {
    case 1: return byte(0);
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

bool is_space_code_point(uint32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0) return true;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A)) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// One line of an invalid text: each run of invalid bytes becomes one U+FFFD.
void decode_line(std::string& out, std::string_view line) {
  if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) line.remove_prefix(kByteOrderMark.size());
  if (utf8_valid(line)) {
    out.append(line);
    return;
  }
  bool in_bad_run = false;
  for (size_t i = 0; i < line.size();) {
    size_t len = utf8_sequence_length(line, i);
    if (len == 0) {
      if (!in_bad_run) out.append(kReplacement);
      in_bad_run = true;
      ++i;
      continue;
    }
    in_bad_run = false;
    out.append(line.substr(i, len));
    i += len;
  }
}

}  // namespace

size_t utf8_sequence_length(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  const auto lead = static_cast<unsigned char>(text[at]);
  const size_t len = expected_length(lead);
  if (len <= 1 || at + len > text.size()) return len == 1 ? 1 : 0;
  if (!second_byte_ok(lead, static_cast<unsigned char>(text[at + 1]))) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (!in_range(static_cast<unsigned char>(text[at + i]), 0x80, 0xBF)) return 0;
  }
  return len;
}

bool utf8_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t utf8_char_count(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    size_t len = utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return count;
}

size_t unicode_space_length(std::string_view text, size_t at) {
  size_t len = utf8_sequence_length(text, at);
  if (len == 0) return 0;
  return is_space_code_point(decode_at(text, at, len)) ? len : 0;
}

std::string output_decode(std::string_view bytes) {
  if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) bytes.remove_prefix(kByteOrderMark.size());
  if (utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  while (!bytes.empty()) {
    size_t newline = bytes.find('\n');
    size_t line_len = newline == std::string_view::npos ? bytes.size() : newline + 1;
    decode_line(out, bytes.substr(0, line_len));
    bytes.remove_prefix(line_len);
  }
  return out;
}

}  // namespace tolvex
