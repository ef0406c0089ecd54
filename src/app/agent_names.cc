#include "app/agent_names.h"

#include "sys/paths.h"

namespace tolvex {

namespace {

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

// cut_display_name is the state file's (state/state_file_text.cc): one rule for
// the display name everywhere.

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
