#include "ops/transfer/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "sys/errors.h"

namespace tolvex {
namespace {

template <class F>
auto retry(F call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r == -1 && errno == EINTR);
  return r;
}

int open_raw(const std::string& path, int flags, mode_t mode) {
  MutexLock lock(fd_lock());
  return retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, mode); });
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<FsFile> part_open(const std::string& path, int flags) {
  const int fd = open_raw(path, flags, 0600);
  if (fd < 0) return path_error_status("open", path, errno);
  return FsFile(UniqueFd(fd), path, false);
}

std::optional<FileIdentity> part_identity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_mode & S_IFMT};
}

mode_t new_file_mode() {
  // umask() both reads and sets; the status file reads it without a window
  // in which another thread would create files under a wrong mask.
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = mode_t(value) & 0777;
        break;
      }
    }
    std::fclose(f);
  }
  return 0666 & ~mask;
}

Result<int64_t> part_commit(const std::string& part_path, const std::string& target) {
  const int fd = open_raw(part_path, O_RDONLY, 0);
  if (fd < 0) return path_error_status("open", part_path, errno);
  const UniqueFd part(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return path_error_status("stat", part_path, errno);
  if (!S_ISREG(st.st_mode)) return Error{"invalid part file: " + part_path, kErrOther};

  // The file it replaces keeps its mode (and, when we can, its owner), so
  // a download over a private or shared file does not change who reads it.
  struct stat old {};
  if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::geteuid() == 0 && (old.st_uid != st.st_uid || old.st_gid != st.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      return path_error_status("chown", part_path, errno);
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) return path_error_status("chmod", part_path, errno);
  } else if (::fchmod(fd, new_file_mode()) != 0) {
    return path_error_status("chmod", part_path, errno);
  }
  // The data and mode reach the disk before the name does: a crash never
  // leaves the target name on a file with missing bytes.
  if (retry([&] { return ::fsync(fd); }) != 0) return path_error_status("sync", part_path, errno);

  const std::string dir = dir_name(target);
  const int dfd = open_raw(dir, O_RDONLY | O_DIRECTORY, 0);
  if (dfd < 0) return path_error_status("open", dir, errno);
  const UniqueFd dir_fd(dfd);
  // Both names lie in one directory: the part is named after its target.
  if (dir_name(part_path) != dir) return Error{"rename " + part_path + ": invalid argument", kErrOther};
  if (::renameat(dfd, base_name(part_path).c_str(), dfd, base_name(target).c_str()) != 0) {
    return path_error_status("rename", part_path, errno);
  }
  if (retry([&] { return ::fsync(dfd); }) != 0) return path_error_status("sync", dir, errno);
  // Someone who swapped the part for another file between our open and the
  // rename would have had that file renamed instead: say so.
  const std::optional<FileIdentity> now = part_identity(target);
  if (!now || !(*now == FileIdentity{st.st_dev, st.st_ino, st.st_mode & S_IFMT})) {
    return Error{"rename " + part_path + ": the part file was replaced during the rename", kErrOther};
  }
  return int64_t(st.st_size);
}

bool part_remove(const std::string& path, std::optional<FileIdentity> opened) {
  if (!opened) {
    // Identify what is there without following a link, then remove only
    // that file.
    const int fd = open_raw(path, O_RDONLY, 0);
    if (fd < 0) return false;
    const UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    opened = FileIdentity{st.st_dev, st.st_ino, st.st_mode & S_IFMT};
  }
  const std::optional<FileIdentity> now = part_identity(path);
  if (!now || !(*now == *opened)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace tolvex
