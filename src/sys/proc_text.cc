#include "sys/proc_text.h"

namespace tolvex {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One line of an invalid text: each run of invalid bytes becomes one U+FFFD.
void decode_line(std::string& out, std::string_view line) {
  if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) line.remove_prefix(kByteOrderMark.size());
  utf8_repair_append(out, line);
}

}  // namespace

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
