// The shell a command runs under, and the PATH lookup of programs.
//
// Commands run only under a POSIX shell the device has installed: bash, sh or
// zsh. A program is looked up only in absolute PATH entries, so a relative
// entry such as "." can never make the agent run a file from whatever its
// current directory happens to be. Any thread (reads the environment).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvex {

// The shell to run for a name from the server: trimmed and lower-cased;
// empty means bash when it is installed, else sh. Anything but bash, sh or
// zsh fails with "unknown shell \"<name as given>\" (use bash, sh or zsh)".
Result<std::string> shell_resolve(std::string_view name);

// The absolute path of an executable: a name containing '/' is returned as
// given when it is executable; otherwise the first executable file among
// the PATH entries (an empty entry meaning "."), which must be absolute.
// None when PATH is unset or empty, or nothing fits.
std::optional<std::string> path_lookup(std::string_view name);

// The same lookup with PATH given explicitly (path_lookup reads it from the
// environment). path_value nullptr means PATH is unset.
std::optional<std::string> path_lookup_in(std::string_view name, const char* path_value);

// The quoted form of a value in an error text: double quotes around it,
// '\\' and '"' escaped, bytes 7..13 as \a \b \t \n \v \f \r, other bytes
// below 0x20 and 0x7F as \xNN, everything else copied.
std::string quoted_form(std::string_view text);

}  // namespace tolvex
