// The fixed list of paths that no remote move, copy or delete may touch:
// the roots of the system and of the person's files.
//
// is_dangerous_path is the rule on a path as written; dangerous_target is
// what the operations use: the rule applied to the path as sent, as
// resolved, against the home directory both as set and cleaned (HOME=/home/u/
// must still protect /home/u), and to the path with its directory resolved
// through symbolic links (a link to "/" must not turn "/tmp/link/etc" into a
// harmless-looking name). Pure except dangerous_target, which reads the
// file system to resolve links. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvex {

bool is_dangerous_path(std::optional<std::string_view> path, std::string_view home);

bool dangerous_target(std::string_view as_sent, const std::string& resolved,
                      const std::string& home);

}  // namespace tolvex
