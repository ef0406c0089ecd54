#include "sys/paths.h"

#include <cstdint>
#include <vector>

namespace tolvex {
namespace {

// Texts at or above the area size lose their leading ASCII blanks and are
// cut to fit, before any other step looks at them.
std::string_view fit_remote_path(std::string_view s) {
  if (s.size() < kRemotePathAreaSize) return s;
  size_t skip = s.find_first_not_of("\t\n\r ");
  s.remove_prefix(skip == std::string_view::npos ? s.size() : skip);
  return s.substr(0, kRemotePathAreaSize - 1);
}

}  // namespace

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
