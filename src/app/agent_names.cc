#include "app/agent_names.h"

#include "ops/paths.h"

namespace tolvex {

namespace {

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string cut_display_name(std::string_view name) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (is_continuation(name[i])) continue;
    if (chars == kDisplayNameMaxChars) return std::string(name.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(name);
}

std::string agent_display_name(std::string_view option, std::string_view stored, std::string_view host) {
  std::string_view name = trim_space(option);
  if (name.empty()) name = trim_space(stored);
  if (name.empty()) name = host;
  return cut_display_name(name);
}

std::string parts_list_path_for(std::string_view state_path) {
  return path_join(path_dir(state_path), "tolvex-parts.list");
}

}  // namespace tolvex
