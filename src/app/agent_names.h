// The names the agent record derives at creation: the display name and the
// path of the parts list. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvex {

inline constexpr size_t kDisplayNameMaxChars = 64;

// The name option trimmed of Unicode white space; when empty, the stored
// name trimmed; when empty too, the host name. Longer than 64 characters (code points): the first 64
// followed by "…".
std::string agent_display_name(std::string_view option, std::string_view stored, std::string_view host);

// Cut to 64 characters with "…" appended when it was longer.
std::string cut_display_name(std::string_view name);

// "tolvex-parts.list" in the directory of the state file.
std::string parts_list_path_for(std::string_view state_path);

}  // namespace tolvex
