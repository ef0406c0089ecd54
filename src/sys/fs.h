// The file layer: the thin set of file-system operations that the remote file
// operations, uploads and downloads, the state file and the self-update share.
//
// Every operation retries system calls interrupted by a signal (EINTR) and
// reports a failure as a Status whose code() is the ErrClass and whose
// message() reads "<op> <path>: <reason>" (ops/errors.h). Every descriptor is
// created under fd_lock() with close-on-exec, so children never inherit one.
// Any thread; an FsFile belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/unique_fd.h"
#include "sys/errors.h"

namespace tolvex {

// "drwxr-xr-x" and friends: type and special letters (d L p S D, u g, c for a
// character device with a leading D, t), "-" when there are none, then the
// nine permission characters.
std::string mode_string(mode_t mode);

struct FileInfo {
  bool is_dir = false;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int32_t mtime_nsec = 0;  // 0..999,999,999
  std::string mode;        // mode_string, at most 14 characters

  // Callers' test for a regular file.
  bool is_regular() const { return !is_dir && !mode.empty() && mode[0] == '-'; }
};

// Flag bits of fs_open.
enum FsOpenFlag : unsigned {
  kFsWrite = 1,  // write-only (else read-only)
  kFsTruncate = 2,
  kFsAppend = 4,
  kFsExclusive = 8,   // with kFsWrite: create, failing when it exists
  kFsMustExist = 16,  // with kFsWrite and not kFsExclusive: never create
  kFsNoFollow = 32,   // a symbolic link as the last element fails (ELOOP)
  kFsPrivate = 64,    // a file it creates gets mode 0600 instead of 0644
};

// An open file: its descriptor, whether it was opened for appending, and the
// path named in its error texts. Closed when destroyed; close() reports.
class FsFile {
 public:
  FsFile() = default;
  FsFile(UniqueFd fd, std::string path, bool append)
      : fd_(std::move(fd)), path_(std::move(path)), append_(append) {}
  FsFile(FsFile&&) noexcept = default;
  FsFile& operator=(FsFile&&) noexcept = default;

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }
  bool append() const { return append_; }
  const std::string& path() const { return path_; }

  // Closes now: "close <path>: ..." on failure; an interrupted close counts
  // as success. The file is closed afterwards in every case.
  Status close();

 private:
  UniqueFd fd_;
  std::string path_;
  bool append_ = false;
};

Result<FileInfo> fs_stat(const std::string& path);   // follows links; "stat"
Result<FileInfo> fs_lstat(const std::string& path);  // "lstat"

// "open"; new files get mode 0644 (0600 with kFsPrivate). Non-blocking, no
// controlling terminal.
Result<FsFile> fs_open(const std::string& path, unsigned flags);

// Reads at offset until n bytes or end of file ("read"). *count gets the
// bytes read, also on failure; *eof is set when end of file was met.
Status fs_pread_full(const FsFile& file, void* buf, size_t n, int64_t offset, size_t* count,
                     bool* eof);

// Writes n bytes at offset, or at the end of file for an append-mode file
// ("write"). *count gets the bytes written, also on failure.
Status fs_pwrite_full(const FsFile& file, const void* data, size_t n, int64_t offset,
                      size_t* count);

Result<FileInfo> fs_fstat(const FsFile& file);  // "stat" with the file's path

// Cuts an open file to size bytes ("truncate"). Lets a caller inspect what
// it opened before anything of it is lost.
Status fs_truncate(const FsFile& file, int64_t size);

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  // The file type bits: a freed inode number may come back at once as
  // something else (a directory removed, a link made in its place).
  mode_t type = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Device and inode of a regular file; none for anything else.
std::optional<FileIdentity> fs_file_identity(const FsFile& file);

// Device and inode of an open file of any type.
std::optional<FileIdentity> fs_fd_identity(const FsFile& file);
// Device and inode of whatever path names (any type), links not followed;
// none when it cannot be had.
std::optional<FileIdentity> fs_lstat_identity(const std::string& path);
// The same with links followed: the file an open of path would reach.
std::optional<FileIdentity> fs_stat_identity(const std::string& path);

// What a change the person confirmed must still find at a name: the file it
// named when the person was asked (no identity: the name was free then).
// A change that finds something else fails with kErrChanged and does
// nothing.
struct ConfirmedTarget {
  std::optional<FileIdentity> identity;
};

Status fs_rename(const std::string& from, const std::string& to);  // "rename" naming from
Status fs_remove_file(const std::string& path);                    // unlink; "remove"

// Renames within pinned parent directories ("rename" naming from). Without
// replace an existing `to` is never replaced, even one that appears at the
// last moment (RENAME_NOREPLACE: fails with "file exists"); with replace it
// is, unless to_target says the name was free when confirmed. from_target
// and to_target (null: no check) are compared with what the names hold now.
Status fs_rename_confirmed(const std::string& from, const std::string& to, bool replace,
                           const ConfirmedTarget* from_target, const ConfirmedTarget* to_target);

// Removes a file or an empty directory; with recursive, a whole tree, depth
// first, stopping at the first failure. Trees deeper than kFsRemoveMaxDepth
// fail with "too many levels of symbolic links". Links are never followed:
// the walk holds each directory open and removes its entries relative to
// it, so a link swapped in for a directory mid-walk cannot lead it
// elsewhere. With target, the name must still hold the confirmed file.
inline constexpr int kFsRemoveMaxDepth = 65;
Status fs_remove(const std::string& path, bool recursive, const ConfirmedTarget* target = nullptr);

// A test an opened file must pass before its bytes are used.
using FsOpenCheck = std::function<Status(const FsFile& file)>;

// Copies a regular file's bytes to dst with src's permission bits and
// returns the bytes copied. Anything but a regular file is refused ("copy
// <src>: is a directory" / ": not a regular file"): a device or a pipe has
// no end. With overwrite the copy is written to a temporary file beside dst,
// flushed to disk and renamed over dst, so a failed copy leaves the old dst
// whole; without it dst is created exclusively and removed again when the
// copy fails. check_source (when given) runs on the opened source.
Result<int64_t> fs_copy_file(const std::string& src, const std::string& dst, bool overwrite,
                             const FsOpenCheck& check_source = {});

// Refuses ("<op> <path>: permission denied") an opened file that belongs to
// this very process: anything under /proc/<pid>/ of the agent or of one of
// its threads (its memory, its environment), and anonymous objects (pipes,
// sockets, deleted files) that only a /proc/<pid>/fd link can reach. Judged
// by the descriptor's real path, so links and "self" do not hide it.
Status fs_refuse_own_process(const FsFile& file, std::string_view op);
// The same for a path that is not opened (a directory to be listed).
Status fs_refuse_own_process_path(const std::string& path, std::string_view op);

// Called once per entry other than "." and "..": the name, whether it is (or
// links to) a directory, and its information (none when it could not be had).
using DirEntryFn = std::function<void(const std::string& name, bool is_dir, const FileInfo* info)>;
// Lists a directory, calling fn at most limit times. A path that exists and
// is not a directory fails with kErrNotDir and no text.
Status fs_read_dir(const std::string& path, const DirEntryFn& fn, size_t limit);

// Creates a directory and its missing parents with mode; an existing
// directory is success. "mkdir", naming the component that failed.
Status fs_mkdir_all(const std::string& path, mode_t mode);

// Reads a whole file ("open", "read"). At most 1 GiB for a regular file and
// 4 MiB for anything else; more fails with "file too large". Buffers that
// are outgrown are wiped, so a secret read here leaves no copies behind.
inline constexpr size_t kFsReadLimitRegular = size_t(1) << 30;
inline constexpr size_t kFsReadLimitOther = size_t(4) << 20;
Result<std::string> fs_read_file(const std::string& path);

// Creates or truncates path with mode, writes data, closes ("open", "write",
// "close").
Status fs_write_file(const std::string& path, std::string_view data, mode_t mode);

// Replaces path with data through "<path>.<pid>.tmp": written, flushed to
// disk and renamed over path, then the directory is flushed. On failure the
// previous file is untouched and the temporary file is gone. Writers of one
// path within the process must be serialised by the caller.
Status fs_write_atomic(const std::string& path, std::string_view data, mode_t mode);

// Makes sure path is a directory of mode 0700 owned by the effective user or
// root (creating it and its parents); the failure text is for the console.
Status fs_private_dir(const std::string& path);

// Narrows a regular file of the effective user that grants anything to group
// or others to mode 0600.
struct TightenOutcome {
  enum Kind { kUnchanged = 0, kTightened = 1, kFailed = -1 } kind = kUnchanged;
  mode_t old_mode = 0;  // permission bits (mode & 07777) before, when tried
};
TightenOutcome fs_tighten_file_mode(const std::string& path);

}  // namespace tolvex
