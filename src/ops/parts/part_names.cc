#include "ops/parts/part_names.h"

#include "sys/paths.h"

namespace tolvex {
namespace {

constexpr std::string_view kSuffix = ".tolvex-part";
constexpr size_t kMinNameBytes = 23;
constexpr size_t kMaxPartPathBytes = 32768;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool ascii_alnum_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The final name inside an upload part name.
std::optional<std::string_view> final_name_of(std::string_view name) {
  const size_t n = name.size();
  if (n < kMinNameBytes || name[0] != '.' || name.substr(n - kSuffix.size()) != kSuffix) return std::nullopt;
  // The dot before the eight digits is the 21st byte from the end.
  if (name[n - 21] != '.') return std::nullopt;
  for (size_t i = n - 20; i < n - 12; ++i) {
    if (!lower_hex(name[i])) return std::nullopt;
  }
  std::string_view final_name = name.substr(1, n - 22);
  if (final_name.find('/') != std::string_view::npos || final_name.find('\\') != std::string_view::npos ||
      final_name == "." || final_name == "..") {
    return std::nullopt;
  }
  return final_name;
}

}  // namespace

bool is_upload_part_name(std::string_view name) { return final_name_of(name).has_value(); }

std::optional<std::string> part_final_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::optional<std::string_view> final_name = final_name_of(path.substr(start));
  if (!final_name) return std::nullopt;
  std::string out(path.substr(0, start));
  out.append(*final_name);
  return out;
}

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
  out.append(kSuffix);
  if (out.size() >= kMaxPartPathBytes) return std::nullopt;
  return out;
}

}  // namespace tolvex
