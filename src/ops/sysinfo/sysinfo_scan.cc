// Scanning helpers of the pseudo-file parsers.
#include "ops/sysinfo/sysinfo_scan.h"

#include <algorithm>

namespace tolvex::sysinfo::scan {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// These are space, tab, newline, vertical tab, form feed and carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// On overflow v sticks at UINT64_MAX, and every remaining digit is still consumed, so *s always
// ends up past the whole digit run.
std::optional<uint64_t> take_decimal(std::string_view* s) {
  if (s->empty() || !is_digit(s->front())) return std::nullopt;
  uint64_t v = 0;
  while (!s->empty() && is_digit(s->front())) {
    const uint64_t d = uint64_t(s->front() - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    s->remove_prefix(1);
  }
  return v;
}

// Example: "  1 2 x 3" gives [1, 2]. Scanning stops at the first item that is not a number, or
// once max numbers have been read.
std::vector<uint64_t> blank_separated_numbers(std::string_view s, size_t max) {
  std::vector<uint64_t> out;
  while (out.size() < max) {
    s = skip_blanks(s);
    auto v = take_decimal(&s);
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

// Runs of white space, including leading and trailing ones, never produce empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<uint64_t> parse_hex(std::string_view s) {
  // A bare "0x" keeps its prefix and then fails on 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  // The 16-digit limit means the shifts below cannot overflow 64 bits.
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | uint64_t(d);
  }
  return v;
}

bool is_int_text(std::string_view s) {
  // A sign alone, such as "-", is rejected because digits must follow it.
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

bool is_hex_digits(std::string_view s, size_t count) {
  return s.size() == count &&
         std::all_of(s.begin(), s.end(), [](char c) { return hex_digit(c) >= 0; });
}

}  // namespace tolvex::sysinfo::scan
