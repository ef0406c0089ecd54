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

// openat(2) under fd_lock, with the same additions as open_fd.
int openat_fd(int dir_fd, const std::string& name, int flags, mode_t mode, UniqueFd* out);

// A name and the directory that holds it, opened, so that later steps act
// in that very directory whatever happens to the path meanwhile.
struct PinnedName {
  UniqueFd dir;
  std::string name;  // the last element; "" for the root
};
// Opens the parent of path (links in it followed). 0 or the error number.
int pin_name(const std::string& path, PinnedName* out);

FileInfo info_from_stat(const struct stat& st);

// dir + "/" + name, without doubling a trailing slash.
std::string join_child(std::string_view dir, std::string_view name);

}  // namespace tolvex::fs_internal
