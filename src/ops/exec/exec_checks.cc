#include "ops/exec/exec_checks.h"

#include <cstdio>

#include "sys/errors.h"
#include "sys/fs.h"
#include "sys/paths.h"

namespace tolvex {

Result<std::string> command_working_directory(std::string_view cwd, bool cwd_had_nul,
                                              const std::string& home_dir) {
  if (cwd_had_nul) return invalid_argument_error("stat", resolve_remote_path(cwd, home_dir));
  if (cwd.empty()) return home_dir;
  std::string path = resolve_remote_path(cwd, home_dir);
  Result<FileInfo> info = fs_stat(path);
  if (!info.ok()) return reply_path_error(error_class(info.status()), path, info.message());
  if (!info->is_dir) return Error{"cwd is not a directory: " + path, 400};
  return path;
}

std::string command_too_long_text(size_t length) {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "this device asks the person at it to confirm every command, and this one is too long to be "
                "shown in full (%lu bytes, the limit is %lu); nothing was shown and nothing was done",
                static_cast<unsigned long>(length), static_cast<unsigned long>(kConfirmMaxCommandBytes));
  return buf;
}

}  // namespace tolvex
