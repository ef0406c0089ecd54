// The refusal of files that belong to the agent's own process. Its memory
// and environment under /proc hold the keys it works with; a remote open
// must never reach them, whatever name it used to get there.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "sys/fs.h"
#include "sys/fs_internal.h"

namespace tolvex {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Whether a process or thread ID is this process or one of its threads.
bool is_own_task(std::string_view digits) {
  const std::string id(digits);
  if (id == std::to_string(long(::getpid()))) return true;
  struct stat st {};
  return ::stat(("/proc/self/task/" + id).c_str(), &st) == 0;
}

// A path on the proc file system that passes through a directory of this
// process: any all-digit element naming it or one of its threads. Numbers
// elsewhere in /proc (/proc/sys/...) never name one of our threads.
bool names_own_task(std::string_view real) {
  size_t pos = 0;
  while (pos < real.size()) {
    size_t end = real.find('/', pos);
    if (end == std::string_view::npos) end = real.size();
    const std::string_view elem = real.substr(pos, end - pos);
    if (!elem.empty() && elem.find_first_not_of("0123456789") == std::string_view::npos &&
        is_own_task(elem)) {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

bool on_proc(const struct statfs& fs) { return fs.f_type == PROC_SUPER_MAGIC; }

std::string real_path_of_fd(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) return std::string();
  return std::string(buf, size_t(n));
}

}  // namespace

Status fs_refuse_own_process(const FsFile& file, std::string_view op) {
  const std::string real = real_path_of_fd(file.fd());
  const bool anonymous = real.empty() || real[0] != '/' ||
                         (real.size() > kDeletedSuffix.size() &&
                          real.compare(real.size() - kDeletedSuffix.size(), kDeletedSuffix.size(),
                                       kDeletedSuffix) == 0);
  struct statfs fs {};
  const bool own_proc =
      ::fstatfs(file.fd(), &fs) == 0 && on_proc(fs) && names_own_task(real);
  if (anonymous || own_proc) return path_error_status(op, file.path(), EACCES);
  return Status::Ok();
}

Status fs_refuse_own_process_path(const std::string& path, std::string_view op) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Status::Ok();  // the operation itself reports the failure
  const std::string real(resolved);
  std::free(resolved);
  struct statfs fs {};
  if (::statfs(real.c_str(), &fs) == 0 && on_proc(fs) && names_own_task(real)) {
    return path_error_status(op, path, EACCES);
  }
  return Status::Ok();
}

}  // namespace tolvex
