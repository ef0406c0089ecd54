// Whole-file operations of the file layer: read all, write all, atomic
// replacement, private directories and permission tightening.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/wipe.h"
#include "sys/fs.h"
#include "sys/fs_internal.h"
#include "sys/paths.h"

namespace tolvex {

using fs_internal::retry_eintr;

namespace {

inline constexpr size_t kFirstReadBuffer = 4096;

// The first buffer is st_size plus one, capped at limit, so a file of known size fills it without
// growing and the closing zero-byte read still has room: a 100-byte file gets 101. A size of 0, a
// negative size or one above 2147483647 starts at 4096.
size_t first_buffer_size(const struct stat& st, size_t limit) {
  if (st.st_size >= 1 && st.st_size <= 2147483647) return std::min(size_t(st.st_size) + 1, limit);
  return kFirstReadBuffer;
}

// Moves the bytes into a larger buffer and wipes the old one.
void grow(std::string& buf, size_t used, size_t new_size) {
  std::string bigger(new_size, '\0');
  std::memcpy(bigger.data(), buf.data(), used);
  secure_wipe(buf);
  buf = std::move(bigger);
}

}  // namespace

Result<std::string> fs_read_file(const std::string& path) {
  Result<FsFile> file = fs_open(path, 0);
  if (!file.ok()) return file.status();
  struct stat st {};
  if (retry_eintr([&] { return ::fstat(file->fd(), &st); }) != 0) {
    return path_error_status("read", path, errno);
  }
  const size_t limit = S_ISREG(st.st_mode) ? kFsReadLimitRegular : kFsReadLimitOther;
  std::string buf(first_buffer_size(st, limit), '\0');
  size_t used = 0;
  for (;;) {
    // A full buffer fails with EFBIG once it has reached the limit, or else doubles up to it
    // (4096, 8192 and so on). End of file is seen only by a read that returns 0, so a file of
    // exactly limit bytes also fails.
    if (used == buf.size()) {
      if (buf.size() >= limit) {
        secure_wipe(buf);
        return path_error_status("read", path, EFBIG);
      }
      grow(buf, used, std::min(buf.size() * 2, limit));
    }
    ssize_t r =
        retry_eintr([&] { return ::read(file->fd(), buf.data() + used, buf.size() - used); });
    if (r < 0) {
      const int err = errno;
      secure_wipe(buf);
      return path_error_status("read", path, err);
    }
    if (r == 0) break;
    used += size_t(r);
  }
  buf.resize(used);  // shrinking keeps the same storage
  return buf;
}

// The mode applies only when the file is created. A failed write leaves path truncated or partly
// written, unlike fs_write_atomic.
Status fs_write_file(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd;
  if (int err = fs_internal::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, mode, &fd)) {
    return path_error_status("open", path, err);
  }
  FsFile file(std::move(fd), path, false);
  size_t done = 0;
  if (int err = fs_internal::write_all(file.fd(), data.data(), data.size(), -1, &done)) {
    return path_error_status("write", path, err);
  }
  return file.close();
}

namespace {

// Writes, flushes and closes the temporary file; the caller removes it on
// failure.
Status write_temporary(const std::string& tmp, std::string_view data, mode_t mode) {
  UniqueFd fd;
  // With O_EXCL, an entry already at the temporary name, such as a link, makes the open fail
  // instead of being written through.
  if (int err = fs_internal::open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, mode, &fd)) {
    return path_error_status("open", tmp, err);
  }
  FsFile file(std::move(fd), tmp, false);
  size_t done = 0;
  if (int err = fs_internal::write_all(file.fd(), data.data(), data.size(), -1, &done)) {
    return path_error_status("write", tmp, err);
  }
  // Flushed before the rename, so the name never switches to bytes that are not yet on disk.
  if (retry_eintr([&] { return ::fsync(file.fd()); }) != 0) {
    return path_error_status("fsync", tmp, errno);
  }
  return file.close();
}

// Makes the rename durable; failures change nothing for the caller.
void sync_directory_of(const std::string& path) {
  UniqueFd fd;
  // Failures are ignored: the file already holds the new data, and only the durability of the
  // rename is at stake.
  if (fs_internal::open_fd(path_dir(path), O_RDONLY, 0, &fd) != 0) return;
  retry_eintr([&] { return ::fsync(fd.get()); });
}

}  // namespace

Status fs_write_atomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary name depends only on the process ID, hence the caller's serialising. A leftover
  // from an earlier attempt is unlinked first so that O_EXCL does not refuse it.
  const std::string tmp = path + "." + std::to_string(long(::getpid())) + ".tmp";
  ::unlink(tmp.c_str());
  Status s = write_temporary(tmp, data, mode);
  if (s.ok()) s = fs_rename(tmp, path);
  if (!s.ok()) {
    ::unlink(tmp.c_str());
    return s;
  }
  sync_directory_of(path);
  return Status::Ok();
}

Status fs_private_dir(const std::string& path) {
  if (Status s = fs_mkdir_all(path, 0700); !s.ok()) {
    return s.message().empty() ? Status::Fail("mkdir failed", s.code()) : s;
  }
  struct stat st {};
  // lstat, not stat: fs_mkdir_all accepts a link to a directory, and this check refuses one.
  if (retry_eintr([&] { return ::lstat(path.c_str(), &st); }) != 0) {
    return path_error_status("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Status::Fail(path + " 不是目录（可能是符号链接）", kErrOther);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Status::Fail(path + " 的所有者不是当前用户也不是 root", kErrOther);
  }
  // Only the nine permission bits are compared, so set-ID and sticky bits never force a chmod,
  // while bits widened or narrowed by the umask are corrected.
  if ((st.st_mode & 0777) != 0700 &&
      retry_eintr([&] { return ::chmod(path.c_str(), 0700); }) != 0) {
    return path_error_status("chmod", path, errno);
  }
  return Status::Ok();
}

// Works through one descriptor, so the fchmod reaches the very file that was checked; links in
// path are followed. Any other case gives kUnchanged, and 0644 becomes 0600 with old_mode 0644.
TightenOutcome fs_tighten_file_mode(const std::string& path) {
  TightenOutcome out;
  UniqueFd fd;
  if (fs_internal::open_fd(path, O_RDONLY, 0, &fd) != 0) return out;
  struct stat st {};
  if (retry_eintr([&] { return ::fstat(fd.get(), &st); }) != 0) return out;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return out;
  out.old_mode = st.st_mode & 07777;
  const bool ok = retry_eintr([&] { return ::fchmod(fd.get(), 0600); }) == 0;
  out.kind = ok ? TightenOutcome::kTightened : TightenOutcome::kFailed;
  return out;
}

}  // namespace tolvex
