// The device's host name, user name and the agent's home directory, as the
// agent set-up reads them once. Any thread (they read process-wide state:
// the environment and the password database).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvex {

// The system host name; "" when it cannot be read.
std::string host_name();

// The login name of the real user ID from the password database; else USER
// when both USER and HOME are set and non-empty; else "".
std::string user_name();

// The part of a user name after its last '/' or '\\'.
std::string short_user_name(std::string_view name);

// HOME when set and non-empty; else PWD when it is absolute and names the
// same file as "."; else the system's current directory; none when there is
// no current directory either.
std::optional<std::string> find_home_dir();

}  // namespace tolvex
