#include "ops/parts/part_names.h"

#include "sys/paths.h"

namespace tolvex {
namespace {

constexpr size_t kMaxPartPathBytes = 32768;

bool ascii_alnum_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

}  // namespace

bool is_part_path(std::string_view path) {
  return !path.empty() && path_is_absolute(path) && path_clean(path) == path && part_final_name(path).has_value();
}

std::optional<std::string> download_part_name(std::string_view target, std::string_view task_id) {
  if (task_id.empty() || target.empty() || target.back() == '/') return std::nullopt;
  const size_t slash = target.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view last = target.substr(start);
  if (last == "." || last == "..") return std::nullopt;
  std::string tag(task_id.substr(0, 8));
  for (char& c : tag) {
    if (!ascii_alnum_or_dash(c)) c = '_';
  }
  std::string out(target.substr(0, start));
  out += '.';
  out.append(last);
  out += '.';
  out += tag;
  out.append(kPartSuffix);
  if (out.size() >= kMaxPartPathBytes) return std::nullopt;
  return out;
}

}  // namespace tolvex
