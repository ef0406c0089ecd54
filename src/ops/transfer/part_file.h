// The part file of a download on disk: opened without following links and
// created private (0600) while it is incomplete, made durable before it
// takes the target's name, and removed only when it is still the file the
// transfer worked on.
//
// Failures are file-layer Statuses: code() is the ErrClass, message() the
// "<op> <path>: <reason>" text. Any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/status.h"
#include "sys/fs.h"

namespace tolvex {

// open(2) of a part: O_NOFOLLOW, close-on-exec, new files 0600. flags are
// the access and creation flags (O_WRONLY, O_CREAT, O_TRUNC, ...).
Result<FsFile> part_open(const std::string& path, int flags);

// The identity of path itself (lstat) when it is a regular file.
std::optional<FileIdentity> part_identity(const std::string& path);

// Renames the complete part onto target: the data is flushed first, the
// part takes the mode (and, for root, the owner) of the file it replaces or
// the usual mode of a new file, the directory is flushed after the rename,
// and the name must then lead to the very file that was renamed. The part
// is opened here (never following a link); its size is returned.
Result<int64_t> part_commit(const std::string& part_path, const std::string& target);

// Deletes path when it still is the regular file `opened` (or, when none
// is given, whatever regular file is there now). True when it was removed.
bool part_remove(const std::string& path, std::optional<FileIdentity> opened = std::nullopt);

// The mode a new file gets from open(0666) under this process's umask.
mode_t new_file_mode();

}  // namespace tolvex
