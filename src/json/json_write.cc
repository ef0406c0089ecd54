// json_write_string: the escaping every non-literal string of our JSON
// output goes through. Besides what JSON needs, it escapes & < > and the two
// JavaScript line separators so the text is safe inside HTML and scripts, and
// it never emits invalid UTF-8.
#include <array>
#include <cstring>

#include "json/json.h"
#include "base/utf8.h"

namespace tolvex {

namespace {

enum byte_class : unsigned char { kCopy, kEscape, kHigh };

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '&' || c == '<' || c == '>') {
      classes[c] = kEscape;
    } else if (c >= 0x80) {
      classes[c] = kHigh;
    } else {
      classes[c] = kCopy;
    }
  }
  return classes;
}

constexpr std::array<unsigned char, 256> kClasses = make_classes();

void write_escape(strbuf& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: break;
  }
  // Control bytes and & < >: \u00xx with lower-case hex.
  char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(std::string_view(escape, sizeof escape));
}

// Writes the sequence at p (a byte from 0x80 up) and answers how many bytes
// it consumed.
size_t write_high(strbuf& out, const unsigned char* p, size_t avail) {
  size_t len = utf8_sequence_length(p, avail);
  if (len == 0) {
    out.append("\\ufffd");
    return 1;
  }
  if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
    return 3;
  }
  out.append(std::string_view(reinterpret_cast<const char*>(p), len));
  return len;
}

}  // namespace

void json_write_string(strbuf& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.append_byte('"');
  while (p < end) {
    const auto* run = p;
    while (p < end && kClasses[*p] == kCopy) ++p;
    if (p != run) out.append(std::string_view(reinterpret_cast<const char*>(run), size_t(p - run)));
    if (p == end) break;
    if (kClasses[*p] == kEscape) {
      write_escape(out, *p++);
    } else {
      p += write_high(out, p, size_t(end - p));
    }
  }
  out.append_byte('"');
}

void json_write_string(strbuf& out, const char* text) {
  json_write_string(out, text == nullptr ? std::string_view() : std::string_view(text));
}

}  // namespace tolvex
