// ASCII-only case folding for protocol tokens (header names, schemes, host
// names, shell names): bytes outside A-Z are compared as they are, so no
// locale and no UTF-8 decoding is involved. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvex {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

constexpr bool starts_with_fold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_fold(text.substr(0, prefix.size()), prefix);
}

constexpr bool ends_with_fold(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equal_fold(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace tolvex
