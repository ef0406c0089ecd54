// Single-file operations of the file layer: stat, open, positional I/O,
// close, rename, unlink.
#include "sys/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/mutex.h"
#include "sys/fs_internal.h"

namespace tolvex {

using fs_internal::retry_eintr;

namespace fs_internal {

// Returns 0 after storing the descriptor, or the errno of the failed open. The open runs under
// fd_lock() and always adds O_CLOEXEC, O_NOCTTY and O_NONBLOCK; O_NONBLOCK keeps a FIFO open from
// waiting for its other end.
int open_fd(const std::string& path, int flags, mode_t mode, UniqueFd* out) {
  MutexLock lock(fd_lock());
  int fd = retry_eintr(
      [&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode); });
  // errno is read right after retry_eintr returns, before anything else can overwrite it.
  if (fd < 0) return errno;
  out->reset(fd);
  return 0;
}

// The same as open_fd, but name is resolved relative to dir_fd.
int openat_fd(int dir_fd, const std::string& name, int flags, mode_t mode, UniqueFd* out) {
  MutexLock lock(fd_lock());
  int fd = retry_eintr([&] {
    return ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  });
  if (fd < 0) return errno;
  out->reset(fd);
  return 0;
}

// Opens the parent directory as a descriptor and keeps the final name, with trailing slashes
// removed. "/a/b/" gives dir "/a/" and name "b"; "b" gives "." and "b"; "/" or "///" gives "/" and
// an empty name.
int pin_name(const std::string& path, PinnedName* out) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    out->name.clear();
    return open_fd("/", O_RDONLY | O_DIRECTORY, 0, &out->dir);
  }
  const size_t slash = path.rfind('/', end);
  out->name = path.substr(slash == std::string::npos ? 0 : slash + 1,
                          slash == std::string::npos ? end + 1 : end - slash);
  std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  return open_fd(parent, O_RDONLY | O_DIRECTORY, 0, &out->dir);
}

// A negative offset means plain write() at the current position, otherwise pwrite() from offset
// plus the bytes already done. Returns 0 or an errno, with EIO for a zero-byte write so the loop
// cannot spin. *done tells how far it got, even on failure.
int write_all(int fd, const char* data, size_t n, int64_t offset, size_t* done) {
  *done = 0;
  while (*done < n) {
    ssize_t w = retry_eintr([&] {
      return offset < 0 ? ::write(fd, data + *done, n - *done)
                        : ::pwrite(fd, data + *done, n - *done, off_t(offset + int64_t(*done)));
    });
    if (w < 0) return errno;
    if (w == 0) return EIO;
    *done += size_t(w);
  }
  return 0;
}

}  // namespace fs_internal

namespace {

// follow chooses stat over lstat; op is the operation named in the error text.
Result<FileInfo> stat_with(const std::string& path, const char* op, bool follow) {
  struct stat st {};
  int r =
      retry_eintr([&] { return follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st); });
  if (r != 0) return path_error_status(op, path, errno);
  return fs_internal::info_from_stat(st);
}

// Without kFsWrite the file opens read-only and only kFsNoFollow counts. kFsExclusive adds
// O_CREAT|O_EXCL and overrides kFsMustExist, while kFsMustExist alone omits O_CREAT. Example:
// kFsWrite|kFsTruncate gives O_WRONLY|O_CREAT|O_TRUNC.
int open_flags(unsigned flags) {
  const int nofollow = (flags & kFsNoFollow) ? O_NOFOLLOW : 0;
  if (!(flags & kFsWrite)) return O_RDONLY | nofollow;
  int f = O_WRONLY | nofollow;
  if (flags & kFsExclusive) {
    f |= O_CREAT | O_EXCL;
  } else if (!(flags & kFsMustExist)) {
    f |= O_CREAT;
  }
  if (flags & kFsTruncate) f |= O_TRUNC;
  if (flags & kFsAppend) f |= O_APPEND;
  return f;
}

}  // namespace

Status FsFile::close() {
  // release() empties fd_ before close, so a second call returns Ok without closing anything.
  if (!fd_.valid()) return Status::Ok();
  // The descriptor is gone after close(2) even when it reports EINTR, so it
  // is never retried.
  int r = ::close(fd_.release());
  if (r != 0 && errno != EINTR) return path_error_status("close", path_, errno);
  return Status::Ok();
}

Result<FileInfo> fs_stat(const std::string& path) { return stat_with(path, "stat", true); }

Result<FileInfo> fs_lstat(const std::string& path) { return stat_with(path, "lstat", false); }

Result<FsFile> fs_open(const std::string& path, unsigned flags) {
  UniqueFd fd;
  // The mode applies only when the file is created, and the umask can narrow it further.
  const mode_t mode = (flags & kFsPrivate) ? 0600 : 0644;
  if (int err = fs_internal::open_fd(path, open_flags(flags), mode, &fd)) {
    return path_error_status("open", path, err);
  }
  // Append only counts when writing; fs_pwrite_full then ignores the offset it is given.
  const bool append = (flags & kFsWrite) && (flags & kFsAppend);
  return FsFile(std::move(fd), path, append);
}

// Reads until n bytes or end of file. A short count with *eof true is not an error: asking for 100
// bytes at offset 950 of a 1000-byte file gives count 50 with eof set. On error, *count keeps the
// bytes read so far.
Status fs_pread_full(const FsFile& file, void* buf, size_t n, int64_t offset, size_t* count,
                     bool* eof) {
  auto* p = static_cast<char*>(buf);
  *count = 0;
  *eof = false;
  while (*count < n) {
    ssize_t r = retry_eintr([&] {
      return ::pread(file.fd(), p + *count, n - *count, off_t(offset + int64_t(*count)));
    });
    if (r < 0) return path_error_status("read", file.path(), errno);
    if (r == 0) {
      *eof = true;
      break;
    }
    *count += size_t(r);
  }
  return Status::Ok();
}

Status fs_pwrite_full(const FsFile& file, const void* data, size_t n, int64_t offset,
                      size_t* count) {
  // Under O_APPEND the position is set by the kernel, so -1 tells write_all to use write() instead
  // of pwrite().
  const int64_t at = file.append() ? -1 : offset;
  int err = fs_internal::write_all(file.fd(), static_cast<const char*>(data), n, at, count);
  if (err != 0) return path_error_status("write", file.path(), err);
  return Status::Ok();
}

Result<FileInfo> fs_fstat(const FsFile& file) {
  struct stat st {};
  if (retry_eintr([&] { return ::fstat(file.fd(), &st); }) != 0) {
    return path_error_status("stat", file.path(), errno);
  }
  return fs_internal::info_from_stat(st);
}

Status fs_truncate(const FsFile& file, int64_t size) {
  if (retry_eintr([&] { return ::ftruncate(file.fd(), off_t(size)); }) != 0) {
    return path_error_status("truncate", file.path(), errno);
  }
  return Status::Ok();
}

std::optional<FileIdentity> fs_file_identity(const FsFile& file) {
  struct stat st {};
  if (retry_eintr([&] { return ::fstat(file.fd(), &st); }) != 0) return std::nullopt;
  // Unlike fs_fd_identity, only regular files count, and a device and inode that are both 0 are
  // refused.
  if (!S_ISREG(st.st_mode) || (st.st_dev == 0 && st.st_ino == 0)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_mode & S_IFMT};
}

Status fs_rename(const std::string& from, const std::string& to) {
  if (retry_eintr([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) {
    // The error text names only the source path.
    return path_error_status("rename", from, errno);
  }
  return Status::Ok();
}

std::optional<FileIdentity> fs_fd_identity(const FsFile& file) {
  struct stat st {};
  if (retry_eintr([&] { return ::fstat(file.fd(), &st); }) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_mode & S_IFMT};
}

std::optional<FileIdentity> fs_lstat_identity(const std::string& path) {
  struct stat st {};
  if (retry_eintr([&] { return ::lstat(path.c_str(), &st); }) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_mode & S_IFMT};
}

std::optional<FileIdentity> fs_stat_identity(const std::string& path) {
  struct stat st {};
  if (retry_eintr([&] { return ::stat(path.c_str(), &st); }) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_mode & S_IFMT};
}

namespace {

// What the pinned name holds now; none when it holds nothing.
std::optional<FileIdentity> identity_at(const fs_internal::PinnedName& pinned) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW gives a symlink's own identity. Any fstatat failure, not only a missing
  // name, reads as nothing there.
  if (::fstatat(pinned.dir.get(), pinned.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return FileIdentity{st.st_dev, st.st_ino, st.st_mode & S_IFMT};
}

}  // namespace

// Both names are pinned to opened parent directories first, so the checks and renameat2 act on the
// same directories. The source must still match its confirmed identity. The destination counts as
// changed only when something is there now and differs, so a confirmed file that has since
// vanished does not stop the rename.
Status fs_rename_confirmed(const std::string& from, const std::string& to, bool replace,
                           const ConfirmedTarget* from_target, const ConfirmedTarget* to_target) {
  fs_internal::PinnedName src, dst;
  if (int err = fs_internal::pin_name(from, &src)) return path_error_status("rename", from, err);
  if (int err = fs_internal::pin_name(to, &dst)) return path_error_status("rename", from, err);
  if (from_target && identity_at(src) != from_target->identity) {
    return changed_error_status("rename", from);
  }
  const std::optional<FileIdentity> now_at_dst = identity_at(dst);
  if (to_target && now_at_dst && now_at_dst != to_target->identity) {
    return changed_error_status("rename", to);
  }
  // A destination that was free when confirmed is never replaced.
  const bool keep_existing = !replace || (to_target && !to_target->identity);
  if (retry_eintr([&] {
        return ::renameat2(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str(),
                           keep_existing ? RENAME_NOREPLACE : 0);
      }) != 0) {
    return path_error_status("rename", from, errno);
  }
  return Status::Ok();
}

// unlink() only, so a directory fails. A missing file gives a Status whose class is kErrNotFound,
// which remove_reported relies on to stay silent.
Status fs_remove_file(const std::string& path) {
  if (retry_eintr([&] { return ::unlink(path.c_str()); }) != 0) {
    return path_error_status("remove", path, errno);
  }
  return Status::Ok();
}

}  // namespace tolvex
