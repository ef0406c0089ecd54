// What a command started for the technician must pass before it runs, one
// shot or in the background: the working directory, the read-only text and
// the size a command may have to be shown for confirmation. Pure functions
// (the directory check reads the file system); any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvex {

inline constexpr char kReadonlyModeText[] =
    "this device is in read-only mode: only reading files, listing directories and screenshots are allowed";

// The largest command the person is shown in full; a longer one is refused
// in confirm mode, since it could not be shown.
inline constexpr size_t kConfirmMaxCommandBytes = 65536;

// The directory a command runs in: an empty cwd is the home directory as it
// is; anything else is resolved and must be an existing directory (400 "cwd
// is not a directory: <path>", or the stat failure's reply). A text that
// lost a NUL names some other directory than the one meant, so it fails as
// the stat of it would have.
Result<std::string> command_working_directory(std::string_view cwd, bool cwd_had_nul,
                                              const std::string& home_dir);

// The refusal of a command too long to be shown for confirmation.
std::string command_too_long_text(size_t length);

}  // namespace tolvex
