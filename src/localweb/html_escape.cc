/*
 * Escapes text for HTML one character at a time. ASCII bytes are handled inline. Any other
 * character is decoded and copied through only when it is valid and outside U+0080 to U+009F.
 * Anything else becomes one U+FFFD.
 */
#include "localweb/html_escape.h"

#include "base/utf8.h"

namespace tolvex {

void html_escape(std::string& out, std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += (c < 0x20 || c == 0x7F) ? '?' : char(c);
      }
      ++at;
      continue;
    }
    const Utf8Char ch = decode_utf8(text, at);
    if (ch.valid && (ch.code_point < 0x80 || ch.code_point > 0x9F)) {
      out.append(text.substr(at, ch.length));
    } else {
      out.append(kReplacement);
    }
    at += ch.length;
  }
}

}  // namespace tolvex
