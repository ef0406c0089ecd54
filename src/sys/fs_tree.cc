// Operations of the file layer that walk directories: removal, listing,
// creation of parents, copying.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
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

// Names in a directory, read before anything in it is removed.
int dir_names(const std::string& path, std::vector<std::string>* names) {
  DirPtr dir;
  if (int err = open_dir(path, true, &dir)) return err;
  while (const dirent* e = ::readdir(dir.get())) {
    if (!is_dot_or_dotdot(e->d_name)) names->emplace_back(e->d_name);
  }
  return 0;
}

Status remove_tree(const std::string& path, int level) {
  if (level > kFsRemoveMaxDepth) return path_error_status("remove", path, ELOOP);
  std::vector<std::string> names;
  if (int err = dir_names(path, &names)) return path_error_status("remove", path, err);
  for (const std::string& name : names) {
    const std::string child = join_child(path, name);
    struct stat st {};
    if (retry_eintr([&] { return ::lstat(child.c_str(), &st); }) != 0) {
      return path_error_status("remove", child, errno);
    }
    Status s = S_ISDIR(st.st_mode) ? remove_tree(child, level + 1) : fs_remove_file(child);
    if (!s.ok()) return s;
  }
  if (retry_eintr([&] { return ::rmdir(path.c_str()); }) != 0) {
    return path_error_status("remove", path, errno);
  }
  return Status::Ok();
}

}  // namespace

Status fs_remove(const std::string& path, bool recursive) {
  struct stat st {};
  if (retry_eintr([&] { return ::lstat(path.c_str(), &st); }) != 0) {
    return path_error_status("remove", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return fs_remove_file(path);
  if (recursive) return remove_tree(path, 1);
  if (retry_eintr([&] { return ::rmdir(path.c_str()); }) != 0) {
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

// Opening the source itself for truncation would destroy it before a byte
// is copied.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Result<int64_t> fs_copy_file(const std::string& src, const std::string& dst, bool overwrite) {
  struct stat st {};
  if (retry_eintr([&] { return ::stat(src.c_str(), &st); }) != 0) {
    return path_error_status("stat", src, errno);
  }
  if (S_ISDIR(st.st_mode)) return Status::Fail("copy " + src + ": is a directory", kErrOther);
  if (overwrite && same_file(src, dst)) {
    return Status::Fail("copy " + src + ": source and destination are the same file", kErrOther);
  }
  Result<FsFile> in = fs_open(src, 0);
  if (!in.ok()) return in.status();
  UniqueFd out_fd;
  const int flags = O_WRONLY | O_CREAT | (overwrite ? O_TRUNC : O_EXCL);
  if (int err = fs_internal::open_fd(dst, flags, st.st_mode & 0777, &out_fd)) {
    return path_error_status("open", dst, err);
  }
  FsFile out(std::move(out_fd), dst, false);
  int64_t copied = 0;
  if (Status s = copy_bytes(*in, out, &copied); !s.ok()) return s;
  if (Status s = out.close(); !s.ok()) return s;
  return copied;
}

}  // namespace tolvex
