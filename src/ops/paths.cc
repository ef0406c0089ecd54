#include "ops/paths.h"

#include <cstdint>
#include <vector>

namespace tolvex {
namespace {

bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at the start of s; its length, or 0
// when s does not start with one.
size_t decode_utf8(std::string_view s, uint32_t* out) {
  if (s.empty()) return 0;
  const auto b0 = uint8_t(s[0]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || s.size() < len) return 0;
  uint32_t c = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; i++) {
    const auto b = uint8_t(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return len;
}

// Length of the white space code point that ends s, or 0.
size_t trailing_space_length(std::string_view s) {
  for (size_t len = 1; len <= 4 && len <= s.size(); len++) {
    uint32_t c = 0;
    if (decode_utf8(s.substr(s.size() - len), &c) == len) return is_unicode_space(c) ? len : 0;
  }
  return 0;
}

// Texts at or above the area size lose their leading ASCII blanks and are
// cut to fit, before any other step looks at them.
std::string_view fit_remote_path(std::string_view s) {
  if (s.size() < kRemotePathAreaSize) return s;
  size_t skip = s.find_first_not_of("\t\n\r ");
  s.remove_prefix(skip == std::string_view::npos ? s.size() : skip);
  return s.substr(0, kRemotePathAreaSize - 1);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::string_view s = text;
  for (;;) {
    uint32_t c = 0;
    size_t n = decode_utf8(s, &c);
    if (n == 0 || !is_unicode_space(c)) break;
    s.remove_prefix(n);
  }
  while (size_t n = trailing_space_length(s)) s.remove_suffix(n);
  return s;
}

std::string path_clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leading_dotdots = 0;  // ".." kept at the start of a relative path
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem != "..") {
      parts.push_back(elem);
    } else if (parts.size() > leading_dotdots) {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(elem);
      leading_dotdots++;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string path_join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return std::string();
  std::string joined(a);
  if (!a.empty() && !b.empty()) joined += '/';
  joined.append(b);
  return path_clean(joined);
}

std::string path_dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return path_clean(path.substr(0, slash + 1));
}

bool path_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string resolve_remote_path(std::string_view path, std::string_view home_dir) {
  std::string_view p = trim_unicode_space(fit_remote_path(path));
  std::string full;
  if (p.empty() || p == "~") {
    full = std::string(home_dir);
  } else if (p.size() >= 2 && p[0] == '~' && (p[1] == '/' || p[1] == '\\')) {
    full = path_join(home_dir, p.substr(2));
  } else if (path_is_absolute(p)) {
    full = std::string(p);
  } else {
    full = path_join(home_dir, p);
  }
  std::string clean = path_clean(full);
  if (clean.size() > kRemotePathAreaSize - 1) clean.resize(kRemotePathAreaSize - 1);
  return clean;
}

}  // namespace tolvex
