/*
 * Carries out the file steps of the self-update around a program path P and its side files. Every
 * open goes through open_cloexec, which holds fd_lock and sets close-on-exec, so a child forked
 * meanwhile inherits none of these descriptors. ProgramLock::try_take puts an exclusive flock on P
 * itself and confirms by device and inode that P still names the locked file.
 * remove_backup_unless_switching and update_start_cleanup take that lock to learn whether another
 * agent from the same P is mid-update before touching P.new or P.old.
 */
#include "update/update_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/wipe.h"
#include "sys/errors.h"
#include "crypto/sha256_stream.h"

namespace tolvex {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kOldSuffix = ".old";
constexpr char kSelfExe[] = "/proc/self/exe";
constexpr int kOldRemovalTries = 30;
constexpr int64_t kAckKeepMs = 3000;

// Retries on EINTR; returns 0 with the descriptor stored in *out, or the errno of the failed open
// with *out untouched.
int open_cloexec(const std::string& path, int flags, mode_t mode, UniqueFd* out) {
  MutexLock lock(fd_lock());
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  out->reset(fd);
  return 0;
}

// lstat, so a symbolic link never counts as regular, even one pointing at a regular file.
bool is_regular_no_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether try_take failed because another agent holds the program lock.
bool held_elsewhere(const Result<ProgramLock>& lock) { return !lock.ok() && lock.code() == kProgramLockBusy; }

// True only for a definite ENOENT; any other lstat failure, such as EACCES, counts as present.
bool absent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// "/opt/a/agent" gives "/opt/a", "/agent" gives "/", and a bare "agent" gives ".".
std::string parent_dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// program is declared first, so it is initialised before the side paths built from it;
// "/opt/agent" gives "/opt/agent.new" and so on.
UpdatePaths::UpdatePaths(std::string program_path)
    : program(std::move(program_path)),
      fresh(program + ".new"),
      old(program + ".old"),
      oldmeta(program + ".oldmeta"),
      ack(program + ".ack"),
      probe(program + ".probe") {}

Result<std::string> own_program_path() {
  char buf[4096];
  const ssize_t n = ::readlink(kSelfExe, buf, sizeof buf);
  if (n < 0) return path_error_status("readlink", kSelfExe, errno);
  // A link text that fills the whole buffer may be cut short, so it is refused as too long.
  if (size_t(n) >= sizeof buf) return path_error_status("readlink", kSelfExe, ENAMETOOLONG);
  std::string path(buf, size_t(n));
  // A path that is nothing but the suffix is left as it is.
  if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix))
    path.resize(path.size() - kDeletedSuffix.size());
  return path;
}

// pread at explicit offsets neither uses nor moves the descriptor's file position; EINTR retries
// the same block, and a zero-byte read ends the hash, so an empty file hashes as empty input.
Result<std::string> fd_sha256_hex(int fd) {
  Sha256Stream hash;
  std::string block(65536, '\0');
  int64_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{std::string("read: ") + errno_text(errno)};
    if (n == 0) break;
    hash.update(ByteView(reinterpret_cast<const uint8_t*>(block.data()), size_t(n)));
    offset += n;
  }
  return hash.finish_hex();
}

Result<std::string> file_sha256_hex(const std::string& path) {
  UniqueFd fd;
  if (int err = open_cloexec(path, O_RDONLY | O_NOFOLLOW, 0, &fd)) return path_error_status("open", path, err);
  return fd_sha256_hex(fd.get());
}

Result<std::string> running_program_sha256() {
  UniqueFd fd;
  // No O_NOFOLLOW here: /proc/self/exe is itself a link, which must be followed to reach the
  // running file.
  if (int err = open_cloexec(kSelfExe, O_RDONLY, 0, &fd)) return path_error_status("open", kSelfExe, err);
  return fd_sha256_hex(fd.get());
}

Status check_program_dir(const std::string& program) {
  const std::string dir = parent_dir(program);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return path_error_status("stat", dir, errno);
  // Only the directory's own bits count: mode 0775 is refused and shown as "0775", while 0755
  // passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return Status::Fail("程序所在的目录 " + dir + " 别的用户也能写（权限 " + mode + "），不自动更新");
  }
  return Status::Ok();
}

Result<ProgramLock> ProgramLock::try_take(const std::string& program) {
  // The program may be replaced between open and flock: the lock counts
  // only when it sits on the file the path names afterwards.
  for (int tries = 0; tries < 3; ++tries) {
    UniqueFd fd;
    if (int err = open_cloexec(program, O_RDONLY | O_NOFOLLOW, 0, &fd)) return path_error_status("open", program, err);
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // A lock held by another process fails at once instead of blocking, with kProgramLockBusy so
    // the caller can treat it as temporary.
    if (rc != 0 && errno == EWOULDBLOCK) return Error{"另一个从同一个程序文件启动的被控端正在更新它", kProgramLockBusy};
    if (rc != 0) return path_error_status("flock", program, errno);
    // When P was replaced after the open, the lock sits on the old file; fd is closed at the end
    // of this pass, releasing it, and the loop tries again up to three times.
    if (same_file(fd.get(), program)) return ProgramLock(std::move(fd));
  }
  return Error{"程序文件在更新时一直被替换", kProgramLockBusy};
}

Status lock_download_for_switch(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Any failure here, a lock held elsewhere included, carries no code.
  if (rc != 0) return Status::Fail("flock: " + errno_text(errno));
  return Status::Ok();
}

bool remove_backup_unless_switching(const std::string& old_path) {
  // Nothing to delete counts as gone without taking any lock.
  if (absent(old_path)) return true;
  // Held while the backup is deleted, so that no switch starts meanwhile.
  std::optional<Result<ProgramLock>> lock;
  // Only a path ending in ".old" has a program to lock; a lock taken here is held until return,
  // and a try_take failure other than busy still lets the deletion go ahead.
  if (old_path.size() > kOldSuffix.size() && old_path.ends_with(kOldSuffix)) {
    lock = ProgramLock::try_take(old_path.substr(0, old_path.size() - kOldSuffix.size()));
    if (held_elsewhere(*lock)) return false;
  }
  // ENOENT means it vanished meanwhile, which still counts as gone.
  return ::unlink(old_path.c_str()) == 0 || errno == ENOENT;
}

Result<UniqueFd> create_fresh_file(const std::string& path) {
  // A leftover P.new is unlinked first because O_EXCL would otherwise fail; with O_EXCL and
  // O_NOFOLLOW a link planted at the path makes the open fail instead of being written through.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return path_error_status("remove", path, errno);
  UniqueFd fd;
  if (int err = open_cloexec(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd))
    return path_error_status("open", path, err);
  return fd;
}

bool same_file(int fd, const std::string& path) {
  struct stat a, b;
  // Any stat failure, or a link at the path even to the same file, gives false.
  if (::fstat(fd, &a) != 0 || ::lstat(path.c_str(), &b) != 0) return false;
  return S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void sync_parent_dir(const std::string& path) {
  UniqueFd dir;
  if (open_cloexec(parent_dir(path), O_RDONLY | O_DIRECTORY, 0, &dir) != 0) return;
  (void)::fsync(dir.get());
}

void remove_if_regular(const std::string& path) {
  if (is_regular_no_link(path)) (void)::unlink(path.c_str());
}

void update_start_cleanup(const UpdatePaths& paths) {
  // A download or switch in progress by another agent from this program
  // file holds the lock; its P.new is not left over, and P.old may be its
  // fresh backup.
  Result<ProgramLock> lock = ProgramLock::try_take(paths.program);
  if (lock.ok()) remove_if_regular(paths.fresh);
  remove_if_regular(paths.ack);
  remove_if_regular(paths.probe);
  if (!held_elsewhere(lock)) remove_if_regular(paths.old);
  (void)::unlink(paths.oldmeta.c_str());
}

Status write_update_ack(const std::string& path) {
  UniqueFd fd;
  (void)::unlink(path.c_str());
  // Any stale ack is unlinked just before, so the exclusive create can succeed.
  if (int err = open_cloexec(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd))
    return path_error_status("open", path, err);
  // A short write that left errno at 0 is reported as EIO.
  if (::write(fd.get(), "ok", 2) != 2) return path_error_status("write", path, errno ? errno : EIO);
  // The descriptor is released before close so UniqueFd does not close it a second time.
  if (::close(fd.release()) != 0) return path_error_status("close", path, errno);
  return Status::Ok();
}

bool start_update_child_cleanup(std::string old_path, std::string ack_path, Clock& clock) {
  try {
    // The paths are moved into the thread, but clock is captured by reference and must outlive it.
    std::thread([old = std::move(old_path), ack = std::move(ack_path), &clock] {
      const int64_t start = clock.monotonic_ms();
      if (!old.empty()) {
        for (int i = 0; i < kOldRemovalTries; ++i) {
          // Stops at the first try that finds the backup gone; after 30 refusals it is left in
          // place.
          if (remove_backup_unless_switching(old)) break;
          clock.sleep_ms(1000);
        }
      }
      if (ack.empty()) return;
      // Counted from the thread's start, so backup retries use up the 3000 ms; after 5 s of
      // retries the ack is removed at once.
      const int64_t left = start + kAckKeepMs - clock.monotonic_ms();
      if (left > 0) clock.sleep_ms(left);
      (void)::unlink(ack.c_str());
    }).detach();
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace tolvex
