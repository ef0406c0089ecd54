// HTML text from remote or session text: the five special characters as
// entities, control bytes as "?", C1 controls and undecodable bytes as
// U+FFFD. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvex {

void html_escape(std::string& out, std::string_view text);

}  // namespace tolvex
