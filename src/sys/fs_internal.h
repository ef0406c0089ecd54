// Helpers shared by the fs_*.cc files of the file layer. Not for other
// modules: use ops/fs.h.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "sys/fs.h"

namespace tolvex::fs_internal {

// Runs a system call until it stops failing with EINTR.
template <class F>
auto retry_eintr(F call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r == -1 && errno == EINTR);
  return r;
}

// open(2) under fd_lock with close-on-exec, no controlling terminal and
// non-blocking added. Returns 0 or the error number.
int open_fd(const std::string& path, int flags, mode_t mode, UniqueFd* out);

// Writes all n bytes (pwrite at offset, or write when offset is negative).
// A write that makes no progress fails with EIO. Returns 0 or the error
// number; *done gets the bytes written.
int write_all(int fd, const char* data, size_t n, int64_t offset, size_t* done);

FileInfo info_from_stat(const struct stat& st);

// dir + "/" + name, without doubling a trailing slash.
std::string join_child(std::string_view dir, std::string_view name);

}  // namespace tolvex::fs_internal
