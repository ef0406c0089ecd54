// Operations of the file layer that walk directories: removal, listing,
// creation of parents, copying.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "sys/fs.h"
#include "sys/fs_internal.h"

namespace tolvex {

using fs_internal::join_child;
using fs_internal::retry_eintr;

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens a directory stream; 0 or the error number. nofollow refuses a
// symbolic link in the last component.
int open_dir(const std::string& path, bool nofollow, DirPtr* out) {
  UniqueFd fd;
  const int flags = O_RDONLY | O_DIRECTORY | (nofollow ? O_NOFOLLOW : 0);
  if (int err = fs_internal::open_fd(path, flags, 0, &fd)) return err;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return errno;
  fd.release();  // now owned by the stream
  out->reset(d);
  return 0;
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Names in the directory held by fd, read before anything in it is
// removed. The stream gets its own descriptor; fd stays open.
int dir_names(int fd, std::vector<std::string>* names) {
  UniqueFd own;
  if (int err = fs_internal::openat_fd(fd, ".", O_RDONLY | O_DIRECTORY, 0, &own)) return err;
  DIR* d = ::fdopendir(own.get());
  if (d == nullptr) return errno;
  own.release();  // now owned by the stream
  DirPtr dir(d);
  while (const dirent* e = ::readdir(dir.get())) {
    if (!is_dot_or_dotdot(e->d_name)) names->emplace_back(e->d_name);
  }
  return 0;
}

bool same_identity(const struct stat& st, const ConfirmedTarget* target) {
  return target == nullptr ||
         target->identity == FileIdentity{st.st_dev, st.st_ino, st.st_mode & S_IFMT};
}

// Removes the directory `name` in parent_fd and everything in it. Every step
// is relative to a directory held open and nothing is followed, so a link
// swapped in mid-walk is removed itself rather than walked into.
Status remove_tree_at(int parent_fd, const std::string& name, const std::string& shown, int level,
                      const ConfirmedTarget* target) {
  if (level > kFsRemoveMaxDepth) return path_error_status("remove", shown, ELOOP);
  UniqueFd fd;
  if (int err = fs_internal::openat_fd(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
                                       &fd)) {
    return path_error_status("remove", shown, err);
  }
  struct stat self {};
  if (::fstat(fd.get(), &self) != 0) return path_error_status("remove", shown, errno);
  if (!same_identity(self, target)) return changed_error_status("remove", shown);
  std::vector<std::string> names;
  if (int err = dir_names(fd.get(), &names)) return path_error_status("remove", shown, err);
  for (const std::string& child : names) {
    const std::string child_shown = join_child(shown, child);
    struct stat st {};
    if (::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return path_error_status("remove", child_shown, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      if (Status s = remove_tree_at(fd.get(), child, child_shown, level + 1, nullptr); !s.ok()) {
        return s;
      }
    } else if (::unlinkat(fd.get(), child.c_str(), 0) != 0) {
      return path_error_status("remove", child_shown, errno);
    }
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) {
    return path_error_status("remove", shown, errno);
  }
  return Status::Ok();
}

}  // namespace

Status fs_remove(const std::string& path, bool recursive, const ConfirmedTarget* target) {
  fs_internal::PinnedName pinned;
  if (int err = fs_internal::pin_name(path, &pinned)) return path_error_status("remove", path, err);
  if (pinned.name.empty()) return path_error_status("remove", path, EBUSY);
  struct stat st {};
  if (::fstatat(pinned.dir.get(), pinned.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return path_error_status("remove", path, errno);
  }
  if (!same_identity(st, target)) return changed_error_status("remove", path);
  if (S_ISDIR(st.st_mode) && recursive) {
    return remove_tree_at(pinned.dir.get(), pinned.name, path, 1, target);
  }
  if (::unlinkat(pinned.dir.get(), pinned.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) !=
      0) {
    return path_error_status("remove", path, errno);
  }
  return Status::Ok();
}

namespace {

// The entry as the listing shows it: a link that leads somewhere shows its
// target.
void report_entry(const std::string& dir, const dirent& e, const DirEntryFn& fn) {
  const std::string full = join_child(dir, e.d_name);
  struct stat st {};
  if (retry_eintr([&] { return ::lstat(full.c_str(), &st); }) != 0) {
    fn(e.d_name, e.d_type == DT_DIR, nullptr);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (retry_eintr([&] { return ::stat(full.c_str(), &target); }) == 0) st = target;
  }
  const FileInfo info = fs_internal::info_from_stat(st);
  fn(e.d_name, info.is_dir, &info);
}

Status read_dir_failure(const std::string& path, int err) {
  if (err == ENOTDIR) {
    struct stat st {};
    if (retry_eintr([&] { return ::stat(path.c_str(), &st); }) == 0) {
      if (S_ISSOCK(st.st_mode)) return path_error_status("open", path, ENXIO);
      return Status::Fail("", kErrNotDir);
    }
  }
  return path_error_status("open", path, err);
}

}  // namespace

Status fs_read_dir(const std::string& path, const DirEntryFn& fn, size_t limit) {
  DirPtr dir;
  if (int err = open_dir(path, false, &dir)) return read_dir_failure(path, err);
  size_t calls = 0;
  while (calls < limit) {
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;
    if (is_dot_or_dotdot(e->d_name) || e->d_ino == 0) continue;
    report_entry(path, *e, fn);
    calls++;
  }
  return Status::Ok();
}

namespace {

// The parent of a path as written: trailing slashes and the last element
// dropped; "" when there is none.
std::string raw_parent(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::string();
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return std::string();
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? std::string("/") : path.substr(0, keep + 1);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return retry_eintr([&] { return ::stat(path.c_str(), &st); }) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status fs_mkdir_all(const std::string& path, mode_t mode) {
  struct stat st {};
  if (retry_eintr([&] { return ::stat(path.c_str(), &st); }) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return path_error_status("mkdir", path, ENOTDIR);
  }
  // Missing components, deepest first.
  std::vector<std::string> missing{path};
  for (std::string p = raw_parent(path); !p.empty(); p = raw_parent(p)) {
    if (retry_eintr([&] { return ::stat(p.c_str(), &st); }) == 0) break;
    const int err = errno;
    missing.push_back(p);
    if (err != ENOENT) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (retry_eintr([&] { return ::mkdir(it->c_str(), mode); }) == 0) continue;
    const int err = errno;
    if (err == EEXIST && is_directory(*it)) continue;  // made by someone else meanwhile
    return path_error_status("mkdir", *it, err);
  }
  return Status::Ok();
}

namespace {

inline constexpr size_t kCopyBufferSize = 65536;

Status copy_bytes(const FsFile& from, const FsFile& to, int64_t* copied) {
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    ssize_t r = retry_eintr([&] { return ::read(from.fd(), buf.data(), buf.size()); });
    if (r < 0) return path_error_status("read", from.path(), errno);
    if (r == 0) return Status::Ok();
    size_t done = 0;
    int err = fs_internal::write_all(to.fd(), buf.data(), size_t(r), -1, &done);
    *copied += int64_t(done);
    if (err != 0) return path_error_status("write", to.path(), err);
  }
}

// Copying a file onto itself would replace it with nothing gained, or, by
// truncation, destroy it before a byte is copied.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Status not_regular(const std::string& src, const struct stat& st) {
  return Status::Fail("copy " + src + (S_ISDIR(st.st_mode) ? ": is a directory" : ": not a regular file"),
                      kErrOther);
}

// Copies, flushes to disk and closes; the first failure.
Status fill_new_file(const FsFile& in, FsFile& out, int64_t* copied) {
  if (Status s = copy_bytes(in, out, copied); !s.ok()) return s;
  if (retry_eintr([&] { return ::fsync(out.fd()); }) != 0) return path_error_status("fsync", out.path(), errno);
  return out.close();
}

// Copies into a file this call created at path, flushed to disk; the file
// is removed again when anything fails. The failure goes back as its Error:
// handed over as a Status copy, g++ 12 at -O3 loses track of the copy's
// engaged optional and reports its message as maybe uninitialised.
Result<int64_t> copy_into_new(const FsFile& in, const std::string& path, mode_t mode) {
  UniqueFd out_fd;
  if (int err = fs_internal::open_fd(path, O_WRONLY | O_CREAT | O_EXCL, mode, &out_fd)) {
    return path_error_status("open", path, err);
  }
  FsFile out(std::move(out_fd), path, false);
  int64_t copied = 0;
  Status filled = fill_new_file(in, out, &copied);
  if (filled.ok()) return copied;
  (void)out.close();
  ::unlink(path.c_str());
  return filled.error();
}

std::atomic<uint64_t> copy_serial{0};

}  // namespace

Result<int64_t> fs_copy_file(const std::string& src, const std::string& dst, bool overwrite,
                             const FsOpenCheck& check_source) {
  struct stat st {};
  if (retry_eintr([&] { return ::stat(src.c_str(), &st); }) != 0) {
    return path_error_status("stat", src, errno);
  }
  if (!S_ISREG(st.st_mode)) return not_regular(src, st);
  if (overwrite && same_file(src, dst)) {
    return Status::Fail("copy " + src + ": source and destination are the same file", kErrOther);
  }
  Result<FsFile> in = fs_open(src, 0);
  if (!in.ok()) return in.status();
  // The name may have been swapped for a device between the stat and the open.
  if (::fstat(in->fd(), &st) != 0) return path_error_status("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return not_regular(src, st);
  if (check_source) {
    if (Status s = check_source(*in); !s.ok()) return s;
  }
  if (!overwrite) return copy_into_new(*in, dst, st.st_mode & 0777);
  const std::string tmp = dst + "." + std::to_string(long(::getpid())) + "." +
                          std::to_string(copy_serial.fetch_add(1)) + ".tmp";
  Result<int64_t> copied = copy_into_new(*in, tmp, st.st_mode & 0777);
  if (!copied.ok()) return copied;
  if (Status s = fs_rename(tmp, dst); !s.ok()) {
    ::unlink(tmp.c_str());
    return s;
  }
  return copied;
}

}  // namespace tolvex
