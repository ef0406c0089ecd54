// Text helpers of the state file: display names and Base64.
#include <cstdint>

#include "base/utf8.h"
#include "sys/paths.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
inline constexpr char kEllipsis[] = "\xE2\x80\xA6";     // U+2026

// The code point of a valid sequence of len bytes.
uint32_t code_point(const char* p, size_t len) {
  const auto b0 = uint8_t(p[0]);
  if (len == 1) return b0;
  uint32_t c = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; i++) c = (c << 6) | (uint8_t(p[i]) & 0x3F);
  return c;
}

// Characters a display name never keeps: controls and the ones that change
// the direction or visibility of what follows.
bool dropped_from_name(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string clean_display_name(std::string_view name) {
  std::string_view in = trim_unicode_space(name);
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < in.size() && kept < kDisplayNameMax;) {
    size_t len = utf8_sequence_length(
        reinterpret_cast<const unsigned char*>(in.data() + i), in.size() - i);
    if (len == 0) {  // an undecodable byte reads as U+FFFD
      out += kReplacement;
      kept++;
      i++;
      continue;
    }
    if (!dropped_from_name(code_point(in.data() + i, len))) {
      out.append(in.substr(i, len));
      kept++;
    }
    i += len;
  }
  return std::string(trim_unicode_space(out));
}

std::string cut_display_name(std::string_view name) {
  size_t pos = 0;
  for (size_t chars = 0; pos < name.size(); chars++) {
    if (chars == kDisplayNameMax) return std::string(name.substr(0, pos)) + kEllipsis;
    size_t len = utf8_sequence_length(
        reinterpret_cast<const unsigned char*>(name.data() + pos), name.size() - pos);
    pos += len == 0 ? 1 : len;
  }
  return std::string(name);
}

}  // namespace tolvex
