#include "sys/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/ascii.h"
#include "sys/paths.h"
#include "sys/proc_text.h"

namespace tolvex {

namespace {

bool is_executable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string quoted_form(std::string_view text) {
  static constexpr char kControlLetters[] = "abtnvfr";  // bytes 7..13
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c >= 7 && c <= 13) {
      out += '\\';
      out += kControlLetters[c - 7];
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

Result<std::string> shell_resolve(std::string_view name) {
  std::string shell = ascii_lower(trim_unicode_space(name));
  if (shell.empty()) return std::string(path_lookup("bash") ? "bash" : "sh");
  if (shell == "bash" || shell == "sh" || shell == "zsh") return shell;
  return Error{"unknown shell " + quoted_form(name) + " (use bash, sh or zsh)"};
}

std::optional<std::string> path_lookup_in(std::string_view name, const char* path_value) {
  if (name.find('/') != std::string_view::npos) {
    std::string given(name);
    if (is_executable(given)) return given;
    return std::nullopt;
  }
  if (path_value == nullptr || *path_value == '\0') return std::nullopt;
  std::string_view rest = path_value;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = path_join(dir.empty() ? "." : dir, name);
    if (candidate.size() < kRemotePathAreaSize && is_executable(candidate)) {
      // A relative hit would run whatever the current directory holds.
      if (!path_is_absolute(candidate)) return std::nullopt;
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> path_lookup(std::string_view name) {
  return path_lookup_in(name, std::getenv("PATH"));
}

}  // namespace tolvex
