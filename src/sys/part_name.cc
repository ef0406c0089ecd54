#include "sys/part_name.h"

namespace tolvex {

namespace {

constexpr size_t kMinPartName = 23;
constexpr size_t kDotFromEnd = 21;  // the dot before the eight digits
constexpr size_t kDigits = 8;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_upload_part_name(std::string_view name) {
  if (name.size() < kMinPartName || name.front() != '.') return false;
  if (name.substr(name.size() - kPartSuffix.size()) != kPartSuffix) return false;
  const size_t dot = name.size() - kDotFromEnd;
  if (name[dot] != '.') return false;
  for (size_t i = dot + 1; i <= dot + kDigits; i++) {
    if (!is_lower_hex(name[i])) return false;
  }
  const std::string_view final_name = name.substr(1, dot - 1);
  return final_name.find_first_of("/\\") == std::string_view::npos && final_name != "." &&
         final_name != ".." && !final_name.empty();
}

std::optional<std::string> part_final_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(start);
  if (!is_upload_part_name(name)) return std::nullopt;
  std::string out(path.substr(0, start));
  out.append(name.substr(1, name.size() - kDotFromEnd - 1));
  return out;
}

}  // namespace tolvex
