#include "app/agent_names.h"

#include "base/utf8.h"
#include "sys/paths.h"

namespace tolvex {

// cut_display_name is the state file's (state/state_file_text.cc): one rule for
// the display name everywhere.

// Unicode spaces are trimmed as the state file trims names: a name of only
// U+00A0 or U+3000 would otherwise show as nothing at all.
std::string agent_display_name(std::string_view option, std::string_view stored, std::string_view host) {
  std::string_view name = trim_unicode_space(option);
  if (name.empty()) name = trim_unicode_space(stored);
  if (name.empty()) name = host;
  return cut_display_name(name);
}

std::string parts_list_path_for(std::string_view state_path) {
  return path_join(path_dir(state_path), "tolvex-parts.list");
}

}  // namespace tolvex
