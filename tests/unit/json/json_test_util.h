// Helpers shared by the JSON tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tolvex::json_test {

// Parses a copy of text held in a heap block of exactly its size, so that
// AddressSanitizer catches any read past the end.
inline Result<json_document> parse_exact(std::string_view text) {
  std::unique_ptr<char[]> copy(new char[text.size()]);
  if (!text.empty()) std::char_traits<char>::copy(copy.get(), text.data(), text.size());
  return json_parse(std::string_view(copy.get(), text.size()));
}

// Strict UTF-8 check written independently of the library: decode each
// sequence and compare the code point with what its length allows.
inline size_t reference_sequence_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (len == 0 || lead >= 0xF8 || i + len > s.size()) return 0;
  uint32_t cp = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

inline bool reference_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = reference_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// What the writer and reader promise for arbitrary bytes, computed
// independently: each valid sequence kept, each other byte one U+FFFD, NUL
// bytes dropped by the reader (they come back as an escaped NUL).
inline std::string expected_after_round_trip(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t len = reference_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      if (bytes[i] != '\0') out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace tolvex::json_test
