/*
 * Tests the file layer against a real temporary directory. It covers the stat calls and mode
 * strings, open flags, positional I/O, file identity, rename and removal, copying, directory
 * listing and creation, and whole-file reads and writes. Each failure is checked for its "op path:
 * reason" text and its error class. Full-disk, read-only and permission-denied cases run in forked
 * children, in a private mount namespace with a small tmpfs or as an unprivileged user, and are
 * skipped when the test is not root.
 */
#include "sys/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "sys/child_run.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using testing::read_file;
using testing::write_file;

class FsTest : public ::testing::Test {
 protected:
  // Open to everyone, so an unprivileged child reaches the files inside.
  void SetUp() override {
    ::umask(022);
    // mkdtemp makes the directory 0700, and 0755 lets the nobody child reach the files inside. The
    // 022 umask fixes new files at 0644, as OpenFlagBits expects.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  }
  std::string path(const std::string& name) const { return tmp_.file(name); }
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    // Only the permission bits, with the file type stripped; 0 when the path is missing.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }

  testing::TempDir tmp_;
};

// The prefix holds letters for the type and for the setuid, setgid and sticky bits: "d", "L", "D"
// for any device plus "c" for a character device, "p", "S", "u", "g" and "t". Nine rwx letters
// follow. Only a mode with no prefix letters gets a single "-", so 0644 reads "-rw-r--r--" while
// 06755 reads "ugrwxr-xr-x".
TEST(ModeString, Table) {
  struct Case {
    mode_t mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},   {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},   {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFREG | 06755, "ugrwxr-xr-x"}, {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFDIR | 01777, "dtrwxrwxrwx"}, {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},  {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFREG | 0, "----------"},      {S_IFCHR | 03620, "Dgctrw--w----"},
      {S_IFDIR | 02750, "dgrwxr-x---"}, {S_IFREG | 0401, "-r-------x"},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_string(c.mode), c.want) << std::oct << c.mode;
}

TEST_F(FsTest, StatLstatAndFstat) {
  write_file(path("f"), "hello");
  ASSERT_EQ(::symlink("f", path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);

  // fs_stat follows the link to f, so size and type are f's. The mtime is in seconds with a
  // nanosecond part below one second.
  Result<FileInfo> f = fs_stat(path("link"));
  ASSERT_TRUE(f.ok()) << f.message();
  EXPECT_EQ(f->size, 5);
  EXPECT_TRUE(f->is_regular());
  EXPECT_GT(f->mtime_sec, 1600000000);
  EXPECT_LT(f->mtime_nsec, 1000000000);

  // fs_lstat reports the link itself, which is not a regular file.
  Result<FileInfo> l = fs_lstat(path("link"));
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->mode, "Lrwxrwxrwx");
  EXPECT_FALSE(l->is_regular());

  Result<FileInfo> d = fs_stat(path("d"));
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->is_dir);
  EXPECT_EQ(d->mode[0], 'd');

  Result<FileInfo> dev = fs_stat("/dev/null");
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev->mode, "Dcrw-rw-rw-");

  Result<FileInfo> missing = fs_stat(path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), kErrNotFound);
  // The message prefix is the operation, "stat" or "lstat", followed by the path as given.
  EXPECT_EQ(missing.message(), "stat " + path("nope") + ": no such file or directory");
  Result<FileInfo> lmissing = fs_lstat(path("nope"));
  EXPECT_EQ(lmissing.message(), "lstat " + path("nope") + ": no such file or directory");

  ASSERT_EQ(::chmod(path("f").c_str(), 0640), 0);
  Result<FsFile> file = fs_open(path("f"), 0);
  ASSERT_TRUE(file.ok());
  // fs_fstat reads the open file, so the mode reflects the chmod made before opening.
  Result<FileInfo> fi = fs_fstat(*file);
  ASSERT_TRUE(fi.ok());
  EXPECT_EQ(fi->size, 5);
  EXPECT_EQ(fi->mode, "-rw-r-----");
}

// 0 opens for reading. kFsWrite creates a file unless kFsMustExist is set. kFsExclusive fails on
// an existing file with kErrOther, and with both kFsExclusive and kFsMustExist a missing file is
// still created.
TEST_F(FsTest, OpenFlagBits) {
  write_file(path("f"), "abc");
  struct Case {
    const char* name;
    unsigned flags;
    int cls;
    const char* reason;
  } cases[] = {
      {"f", 0, kErrNone, ""},
      {"nope", 0, kErrNotFound, "no such file or directory"},
      {"nope", kFsWrite | kFsMustExist, kErrNotFound, "no such file or directory"},
      {"f", kFsWrite | kFsExclusive, kErrOther, "file exists"},
      {"f", kFsWrite | kFsMustExist, kErrNone, ""},
      {"new1", kFsWrite, kErrNone, ""},
      {"new2", kFsWrite | kFsExclusive | kFsMustExist, kErrNone, ""},  // exclusive wins
  };
  for (const auto& c : cases) {
    Result<FsFile> r = fs_open(path(c.name), c.flags);
    // A success counts as kErrNone, so one column covers both outcomes.
    EXPECT_EQ(r.ok() ? int(kErrNone) : r.code(), c.cls) << c.name << " " << c.flags;
    if (!r.ok()) {
      EXPECT_EQ(r.message(), "open " + path(c.name) + ": " + c.reason);
    }
  }
  EXPECT_EQ(mode_of(path("new1")), 0644u);
  // Every descriptor is close-on-exec.
  Result<FsFile> r = fs_open(path("f"), 0);
  ASSERT_TRUE(r.ok());
  // Besides close-on-exec, fs_open sets O_NONBLOCK, and a file opened without kFsAppend does not
  // report append mode.
  EXPECT_TRUE(::fcntl(r->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(r->fd(), F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(r->append());
}

TEST_F(FsTest, PositionalReadAndWrite) {
  write_file(path("f"), "0123456789");
  Result<FsFile> w = fs_open(path("f"), kFsWrite | kFsMustExist);
  ASSERT_TRUE(w.ok());
  size_t count = 0;
  // Two bytes at offset 4 overwrite "45"; count reports the two bytes written.
  ASSERT_TRUE(fs_pwrite_full(*w, "AB", 2, 4, &count).ok());
  EXPECT_EQ(count, 2u);
  ASSERT_TRUE(w->close().ok());
  EXPECT_FALSE(w->is_open());
  EXPECT_EQ(read_file(path("f")), "0123AB6789");

  Result<FsFile> a = fs_open(path("f"), kFsWrite | kFsAppend);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->append());
  ASSERT_TRUE(fs_pwrite_full(*a, "xyz", 3, 0, &count).ok());  // offset ignored when appending
  EXPECT_EQ(read_file(path("f")), "0123AB6789xyz");

  Result<FsFile> r = fs_open(path("f"), 0);
  ASSERT_TRUE(r.ok());
  char buf[32] = {};
  bool eof = true;
  // All four bytes from offset 2 are there, so eof is cleared even though it was true before the
  // call.
  ASSERT_TRUE(fs_pread_full(*r, buf, 4, 2, &count, &eof).ok());
  EXPECT_EQ(std::string(buf, count), "23AB");
  EXPECT_FALSE(eof);
  // Asking for 32 bytes at offset 10 of a 13-byte file returns the 3 that remain and sets eof.
  ASSERT_TRUE(fs_pread_full(*r, buf, sizeof buf, 10, &count, &eof).ok());
  EXPECT_EQ(std::string(buf, count), "xyz");
  EXPECT_TRUE(eof);

  // Reading from a write-only file fails under "read" and names the path.
  Status bad = fs_pread_full(*a, buf, 4, 0, &count, &eof);
  EXPECT_EQ(bad.message(), "read " + path("f") + ": bad file descriptor");
  // A failed read leaves count at 0.
  EXPECT_EQ(count, 0u);
}

TEST_F(FsTest, FullDiskIsWriteErrorWithWholeText) {
  Result<FsFile> full = fs_open("/dev/full", kFsWrite | kFsMustExist);
  ASSERT_TRUE(full.ok()) << full.message();
  // count starts at 7 so the test sees it reset to 0 on failure.
  size_t count = 7;
  Status s = fs_pwrite_full(*full, "data", 4, 0, &count);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(error_class(s), kErrOther);
  EXPECT_EQ(s.message(), "write /dev/full: no space left on device");
  // A class other than not-found or permission keeps the full text in the reply, with code 500.
  Error reply = reply_path_error(error_class(s), "/dev/full", s.message());
  EXPECT_EQ(reply.code, 500);
  EXPECT_EQ(reply.message, "write /dev/full: no space left on device");
}

TEST_F(FsTest, FileIdentityOnlyForRegularFiles) {
  write_file(path("f"), "x");
  Result<FsFile> f = fs_open(path("f"), 0);
  ASSERT_TRUE(f.ok());
  // The identity is the device and inode from stat and exists only for a regular file; a directory
  // and a device give none.
  std::optional<FileIdentity> id = fs_file_identity(*f);
  ASSERT_TRUE(id.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(id->device, st.st_dev);
  EXPECT_EQ(id->inode, st.st_ino);

  Result<FsFile> d = fs_open(tmp_.path(), 0);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(fs_file_identity(*d).has_value());
  Result<FsFile> dev = fs_open("/dev/null", 0);
  ASSERT_TRUE(dev.ok());
  EXPECT_FALSE(fs_file_identity(*dev).has_value());
}

TEST_F(FsTest, RenameAndRemoveFile) {
  write_file(path("a"), "1");
  write_file(path("b"), "2");
  // fs_rename replaces an existing destination.
  ASSERT_TRUE(fs_rename(path("a"), path("b")).ok());
  EXPECT_EQ(read_file(path("b")), "1");
  Status s = fs_rename(path("a"), path("c"));
  // A missing source fails under the source's path with kErrNotFound.
  EXPECT_EQ(s.message(), "rename " + path("a") + ": no such file or directory");
  EXPECT_EQ(error_class(s), kErrNotFound);
  ASSERT_TRUE(fs_remove_file(path("b")).ok());
  EXPECT_FALSE(exists(path("b")));
  EXPECT_EQ(fs_remove_file(path("b")).message(),
            "remove " + path("b") + ": no such file or directory");
}

TEST_F(FsTest, RemoveFilesDirectoriesAndTrees) {
  ASSERT_EQ(::mkdir(path("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("full").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("full/sub").c_str(), 0755), 0);
  write_file(path("full/sub/x"), "x");
  write_file(path("full/y"), "y");
  ASSERT_EQ(::mkdir(path("keep").c_str(), 0755), 0);
  write_file(path("keep/z"), "z");
  // full/link points at keep, so a recursive removal that followed links would take keep/z with
  // it.
  ASSERT_EQ(::symlink(path("keep").c_str(), path("full/link").c_str()), 0);

  EXPECT_TRUE(fs_remove(path("empty"), false).ok());
  EXPECT_FALSE(exists(path("empty")));
  // A non-recursive removal takes only an empty directory.
  Status s = fs_remove(path("full"), false);
  EXPECT_EQ(s.message(), "remove " + path("full") + ": directory not empty");
  EXPECT_TRUE(fs_remove(path("full"), true).ok());
  EXPECT_FALSE(exists(path("full")));
  // The link was removed, not followed.
  EXPECT_EQ(read_file(path("keep/z")), "z");
  // Removing what is already gone fails with not found, even when recursive.
  EXPECT_EQ(fs_remove(path("full"), true).message(),
            "remove " + path("full") + ": no such file or directory");
}

TEST_F(FsTest, RemoveStopsBelowSixtyFiveLevels) {
  std::string p = path("t");
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
  std::vector<std::string> levels;
  // Builds t/d/d/... 70 levels deep, where levels[i] is the directory i + 1 levels below t.
  for (int i = 1; i <= 70; i++) {
    p += "/d";
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << i;
    levels.push_back(p);
  }
  write_file(levels[69] + "/deepest", "x");
  // levels[0] is the tree given to fs_remove: level 1. Level 66 is refused.
  Status s = fs_remove(levels[0], true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(error_class(s), kErrOther);
  // levels[0] is level 1, so levels[65] is level 66, the first refused. The error names that
  // directory with the too-many-levels text, and nothing from there down is removed.
  EXPECT_EQ(s.message(), "remove " + levels[65] + ": too many levels of symbolic links");
  EXPECT_TRUE(exists(levels[69] + "/deepest"));
  for (int i = 65; i < 70; i++) EXPECT_TRUE(exists(levels[i])) << i;

  // A tree of exactly 65 levels goes.
  ASSERT_TRUE(fs_remove(levels[5], true).ok());
  // levels[5] through levels[69] is exactly 65 directories, the most fs_remove accepts.
  EXPECT_FALSE(exists(levels[5]));
}

TEST_F(FsTest, CopyFile) {
  write_file(path("src"), std::string(200000, 'q') + "end");
  ASSERT_EQ(::chmod(path("src").c_str(), 0750), 0);
  // A new copy returns its byte count, 200000 + 3 = 200003, and carries the source's 0750 mode.
  Result<int64_t> n = fs_copy_file(path("src"), path("dst"), false);
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(*n, 200003);
  EXPECT_EQ(read_file(path("dst")), read_file(path("src")));
  EXPECT_EQ(mode_of(path("dst")), 0750u);

  Result<int64_t> again = fs_copy_file(path("src"), path("dst"), false);
  // Without overwrite, an existing destination fails at open with "file exists".
  EXPECT_EQ(again.message(), "open " + path("dst") + ": file exists");

  write_file(path("small"), "tiny");
  Result<int64_t> over = fs_copy_file(path("small"), path("dst"), true);
  ASSERT_TRUE(over.ok());
  // Overwrite replaces the longer file wholly, so none of the old 200003 bytes remain.
  EXPECT_EQ(read_file(path("dst")), "tiny");

  Result<int64_t> dir = fs_copy_file(tmp_.path(), path("x"), true);
  EXPECT_EQ(dir.code(), kErrOther);
  // A directory source fails under "copy", while a missing source fails at its stat.
  EXPECT_EQ(dir.message(), "copy " + tmp_.path() + ": is a directory");

  Result<int64_t> missing = fs_copy_file(path("nope"), path("x"), true);
  EXPECT_EQ(missing.message(), "stat " + path("nope") + ": no such file or directory");
}

TEST_F(FsTest, CopyOntoItselfKeepsTheFile) {
  write_file(path("f"), "precious");
  ASSERT_EQ(::link(path("f").c_str(), path("hard").c_str()), 0);
  // Copying onto the same file, by its own name or through a hard link, is refused with kErrOther,
  // and the content survives.
  for (const char* dst : {"f", "hard"}) {
    Result<int64_t> r = fs_copy_file(path("f"), path(dst), true);
    EXPECT_FALSE(r.ok()) << dst;
    EXPECT_EQ(r.code(), kErrOther);
    EXPECT_EQ(read_file(path("f")), "precious") << dst;
  }
}

// One fs_read_dir entry as the callback saw it. has_info is false, mode is empty and size is -1
// when no FileInfo was passed.
struct Listed {
  bool is_dir;
  bool has_info;
  std::string mode;
  int64_t size;
};

// Collects entries by name; a repeated name would keep only its last entry.
std::map<std::string, Listed> list(const std::string& dir, size_t limit, Status* status) {
  std::map<std::string, Listed> out;
  *status = fs_read_dir(
      dir,
      [&](const std::string& name, bool is_dir, const FileInfo* info) {
        out[name] = Listed{is_dir, info != nullptr, info ? info->mode : "", info ? info->size : -1};
      },
      limit);
  return out;
}

TEST_F(FsTest, ReadDirEntries) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("d/sub").c_str(), 0700), 0);
  write_file(path("d/file"), "12345");
  ASSERT_EQ(::chmod(path("d/file").c_str(), 0640), 0);
  ASSERT_EQ(::symlink("sub", path("d/to_dir").c_str()), 0);
  ASSERT_EQ(::symlink("file", path("d/to_file").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", path("d/dangling").c_str()), 0);

  Status s;
  auto got = list(path("d"), 100, &s);
  ASSERT_TRUE(s.ok()) << s.message();
  // Five entries, sub, file and three links, with "." and ".." not listed.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got["sub"].is_dir);
  EXPECT_EQ(got["sub"].mode, "drwx------");
  EXPECT_FALSE(got["file"].is_dir);
  EXPECT_EQ(got["file"].mode, "-rw-r-----");
  EXPECT_EQ(got["file"].size, 5);
  // Links that lead somewhere show their target.
  EXPECT_TRUE(got["to_dir"].is_dir);
  EXPECT_EQ(got["to_dir"].mode, "drwx------");
  EXPECT_EQ(got["to_file"].mode, "-rw-r-----");
  EXPECT_FALSE(got["dangling"].is_dir);
  // A dangling link has no target to show, so its own link mode appears.
  EXPECT_EQ(got["dangling"].mode, "Lrwxrwxrwx");

  auto limited = list(path("d"), 2, &s);
  EXPECT_TRUE(s.ok());
  // The limit caps how many entries reach the callback; 0 gives none and still succeeds.
  EXPECT_EQ(limited.size(), 2u);
  auto none = list(path("d"), 0, &s);
  EXPECT_TRUE(none.empty());

  // A link to a directory lists the directory.
  auto through_link = list(path("d/to_dir"), 10, &s);
  EXPECT_TRUE(s.ok());
  // sub is empty, so the listing through to_dir succeeds with no entries.
  EXPECT_TRUE(through_link.empty());
}

TEST_F(FsTest, ReadDirOnNonDirectories) {
  write_file(path("file"), "x");
  Status s;
  list(path("file"), 10, &s);
  EXPECT_EQ(error_class(s), kErrNotDir);
  // A regular file gives kErrNotDir with an empty message, which reply_path_error turns into
  // "unknown error" with code 500.
  EXPECT_EQ(s.message(), "");

  const std::string sock = path("sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  list(sock, 10, &s);
  EXPECT_EQ(error_class(s), kErrOther);
  // Opening a unix socket fails with "no such device or address", classed as kErrOther.
  EXPECT_EQ(s.message(), "open " + sock + ": no such device or address");

  list(path("nope"), 10, &s);
  EXPECT_EQ(error_class(s), kErrNotFound);
  EXPECT_EQ(s.message(), "open " + path("nope") + ": no such file or directory");

  // A file in the middle of the path is not "not a directory" of the path.
  list(path("file/x"), 10, &s);
  EXPECT_EQ(error_class(s), kErrOther);
  EXPECT_EQ(s.message(), "open " + path("file/x") + ": not a directory");
}

TEST_F(FsTest, MkdirAll) {
  // Missing parents are created, each with the given mode.
  ASSERT_TRUE(fs_mkdir_all(path("a/b/c"), 0750).ok());
  EXPECT_EQ(mode_of(path("a")), 0750u);
  EXPECT_EQ(mode_of(path("a/b/c")), 0750u);
  EXPECT_TRUE(fs_mkdir_all(path("a/b"), 0700).ok());
  EXPECT_TRUE(fs_mkdir_all(path("a/b/c/"), 0700).ok());
  // Existing directories, trailing slashes and doubled slashes all succeed.
  EXPECT_TRUE(fs_mkdir_all(path("x//y/"), 0755).ok());
  EXPECT_TRUE(exists(path("x/y")));

  write_file(path("file"), "x");
  Status s = fs_mkdir_all(path("file"), 0755);
  EXPECT_EQ(s.message(), "mkdir " + path("file") + ": not a directory");
  s = fs_mkdir_all(path("file/b/c"), 0755);
  // The error names the first component that cannot be made, path("file/b"), not the full path.
  EXPECT_EQ(s.message(), "mkdir " + path("file/b") + ": not a directory");
  EXPECT_EQ(error_class(s), kErrOther);
}

TEST_F(FsTest, ReadFile) {
  write_file(path("f"), "content");
  Result<std::string> r = fs_read_file(path("f"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "content");
  write_file(path("empty"), "");
  EXPECT_EQ(*fs_read_file(path("empty")), "");

  // Pseudo-files report size 0 and still read whole.
  Result<std::string> proc = fs_read_file("/proc/self/status");
  ASSERT_TRUE(proc.ok());
  EXPECT_NE(proc->find("Name:"), std::string::npos);

  // A regular file larger than its first buffer guess grows the buffer.
  std::string big(300000, 'z');
  write_file(path("big"), big);
  EXPECT_EQ(*fs_read_file(path("big")), big);

  // Anything but a regular file stops at 4 MiB.
  Result<std::string> endless = fs_read_file("/dev/zero");
  ASSERT_FALSE(endless.ok());
  // The failure is reported as "file too large" under "read" rather than as a truncated result.
  EXPECT_EQ(endless.message(), "read /dev/zero: file too large");

  Result<std::string> dir = fs_read_file(tmp_.path());
  // A directory opens but fails at the read step, while a missing file fails at open.
  EXPECT_EQ(dir.message(), "read " + tmp_.path() + ": is a directory");
  EXPECT_EQ(fs_read_file(path("nope")).message(),
            "open " + path("nope") + ": no such file or directory");
}

TEST_F(FsTest, WriteFile) {
  ASSERT_TRUE(fs_write_file(path("f"), "long content", 0600).ok());
  EXPECT_EQ(mode_of(path("f")), 0600u);
  // Rewriting truncates, so nothing of the longer first text remains.
  ASSERT_TRUE(fs_write_file(path("f"), "short", 0644).ok());
  EXPECT_EQ(read_file(path("f")), "short");
  // Missing parent directories are not created.
  EXPECT_EQ(fs_write_file(path("no/f"), "x", 0600).message(),
            "open " + path("no/f") + ": no such file or directory");
}

// The temporary name as the calling process makes it (a forked child has its
// own).
std::string temp_name(const std::string& p) {
  // For p = ".../state.json" and pid 42, this gives ".../state.json.42.tmp".
  return p + "." + std::to_string(::getpid()) + ".tmp";
}

// text with the calling process's temporary name of p replaced by "<tmp>".
std::string mask_temp(std::string text, const std::string& p) {
  const std::string name = temp_name(p);
  // Searching again from the start after each replacement ends, because "<tmp>" is shorter than
  // name and cannot contain it.
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
    text.replace(at, name.size(), "<tmp>");
  }
  return text;
}

TEST_F(FsTest, WriteAtomicReplacesAndCleansUp) {
  const std::string target = path("state.json");
  // A stale temporary with the same name is planted first; the write must still succeed and leave
  // none behind.
  write_file(temp_name(target), "stale leftover");
  ASSERT_TRUE(fs_write_atomic(target, "first", 0600).ok());
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(exists(temp_name(target)));
  ASSERT_TRUE(fs_write_atomic(target, "second", 0600).ok());
  EXPECT_EQ(read_file(target), "second");

  // A relative path syncs "." and works the same.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // chdir changes the whole process's directory, so it is restored before any assertion can return
  // early.
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  Status rel = fs_write_atomic("relative", "r", 0600);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(rel.ok()) << rel.message();
  EXPECT_EQ(read_file(path("relative")), "r");
}

TEST_F(FsTest, WriteAtomicFailingRenameLeavesNoTemporary) {
  const std::string target = path("isdir");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  write_file(target + "/inside", "x");
  // A non-empty directory at the target makes the final rename fail. The error names the
  // temporary, the temporary is removed, and the directory's contents stay.
  Status s = fs_write_atomic(target, "data", 0600);
  ASSERT_FALSE(s.ok());
  // rfind from position 0 matches only at the start, so this checks a prefix and leaves the reason
  // open.
  EXPECT_EQ(s.message().rfind("rename " + temp_name(target) + ": ", 0), 0u) << s.message();
  EXPECT_FALSE(exists(temp_name(target)));
  EXPECT_EQ(read_file(target + "/inside"), "x");
}

TEST_F(FsTest, WriteAtomicOnFullDiskKeepsOldFile) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string mnt = path("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  std::string answer = testing::run_in_mount_namespace([&]() -> std::string {
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return "SKIP: mount tmpfs";
    const std::string target = mnt + "/state.json";
    if (!fs_write_atomic(target, "old", 0600).ok()) return "first write failed";
    // 1 MiB cannot fit the 64 KiB tmpfs. The write fails under the temporary's name, "old" stays,
    // and no temporary is left.
    Status s = fs_write_atomic(target, std::string(1 << 20, 'x'), 0600);
    // mask_temp runs in the child, where getpid gives the child's pid, matching the temporary the
    // child made.
    std::string out = mask_temp(s.message(), target) + "|" + read_file(target) + "|";
    struct stat st {};
    out += ::lstat(temp_name(target).c_str(), &st) == 0 ? "temp left" : "no temp";
    return out;
  });
  if (answer.rfind("SKIP:", 0) == 0) GTEST_SKIP() << answer;
  const std::string target = mnt + "/state.json";
  EXPECT_EQ(answer, "write <tmp>: no space left on device|old|no temp");
}

TEST_F(FsTest, PrivateDir) {
  ASSERT_TRUE(fs_private_dir(path("p/q")).ok());
  // A new directory is made 0700, and below an existing 0755 one is tightened to 0700.
  EXPECT_EQ(mode_of(path("p/q")), 0700u);

  ASSERT_EQ(::mkdir(path("open").c_str(), 0755), 0);
  ASSERT_TRUE(fs_private_dir(path("open")).ok());
  EXPECT_EQ(mode_of(path("open")), 0700u);

  ASSERT_EQ(::symlink("open", path("link").c_str()), 0);
  // A link to a directory is refused without being followed, with the fixed message shown.
  EXPECT_EQ(fs_private_dir(path("link")).message(), path("link") + " 不是目录（可能是符号链接）");

  write_file(path("file"), "x");
  EXPECT_EQ(fs_private_dir(path("file/sub")).message(),
            "mkdir " + path("file/sub") + ": not a directory");

  if (!testing::can_switch_user()) GTEST_SKIP() << "chown to another user needs root";
  ASSERT_EQ(::mkdir(path("theirs").c_str(), 0700), 0);
  ASSERT_EQ(::chown(path("theirs").c_str(), testing::kNobody, testing::kNobody), 0);
  // A directory owned by another user, here nobody, is refused because of its owner.
  EXPECT_EQ(fs_private_dir(path("theirs")).message(),
            path("theirs") + " 的所有者不是当前用户也不是 root");
}

TEST_F(FsTest, TightenFileMode) {
  write_file(path("open"), "x");
  ASSERT_EQ(::chmod(path("open").c_str(), 0644), 0);
  // Group and other bits are cleared: 0644 becomes 0600, and old_mode reports 0644.
  TightenOutcome t = fs_tighten_file_mode(path("open"));
  EXPECT_EQ(t.kind, TightenOutcome::kTightened);
  EXPECT_EQ(t.old_mode, 0644u);
  EXPECT_EQ(mode_of(path("open")), 0600u);

  EXPECT_EQ(fs_tighten_file_mode(path("open")).kind, TightenOutcome::kUnchanged);
  ASSERT_EQ(::chmod(path("open").c_str(), 0400), 0);
  // A mode already within 0600 (here 0400), a missing path and a directory are all left unchanged.
  EXPECT_EQ(fs_tighten_file_mode(path("open")).kind, TightenOutcome::kUnchanged);
  EXPECT_EQ(fs_tighten_file_mode(path("nope")).kind, TightenOutcome::kUnchanged);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  EXPECT_EQ(fs_tighten_file_mode(path("dir")).kind, TightenOutcome::kUnchanged);
  EXPECT_EQ(mode_of(path("dir")), 0755u);

  if (!testing::can_switch_user()) GTEST_SKIP() << "chown and mounts need root";
  write_file(path("theirs"), "x");
  ASSERT_EQ(::chmod(path("theirs").c_str(), 0666), 0);
  ASSERT_EQ(::chown(path("theirs").c_str(), testing::kNobody, testing::kNobody), 0);
  // A file owned by another user is left as it is, even though root could change it.
  EXPECT_EQ(fs_tighten_file_mode(path("theirs")).kind, TightenOutcome::kUnchanged);
  EXPECT_EQ(mode_of(path("theirs")), 0666u);

  // A file that cannot be changed (read-only mount) reports the failure.
  const std::string mnt = path("ro");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  std::string answer = testing::run_in_mount_namespace([&]() -> std::string {
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return "SKIP: mount tmpfs";
    const std::string f = mnt + "/f";
    if (!fs_write_file(f, "x", 0640).ok()) return "write failed";
    if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return "SKIP: remount read-only";
    }
    TightenOutcome r = fs_tighten_file_mode(f);
    // kind is sent as its integer. The read-only remount makes the change fail, and -1 with the
    // old 0640 mode is expected.
    return std::to_string(int(r.kind)) + " " + std::to_string(r.old_mode);
  });
  if (answer.rfind("SKIP:", 0) == 0) GTEST_SKIP() << answer;
  // std::to_string(0640) prints the decimal 416, so both sides use the same form.
  EXPECT_EQ(answer, "-1 " + std::to_string(0640));
}

TEST_F(FsTest, PermissionDeniedAsUnprivilegedUser) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "switching to an unprivileged user needs root";
  write_file(path("secret"), "x");
  ASSERT_EQ(::chmod(path("secret").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("closed").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("ro").c_str(), 0755), 0);
  write_file(path("ro/f"), "x");

  // The child runs as nobody with no supplementary groups, so the root-made 0600 file, 0700
  // directory and 0755 directory deny it.
  std::string answer = testing::run_as_user([&] {
    std::string out;
    Result<FsFile> f = fs_open(path("secret"), 0);
    out += std::to_string(f.code()) + " " + f.message() + "\n";
    Status s;
    list(path("closed"), 10, &s);
    out += std::to_string(s.code()) + " " + s.message() + "\n";
    // The error names ro/new, the first directory that cannot be created.
    s = fs_mkdir_all(path("ro/new/deeper"), 0755);
    out += std::to_string(s.code()) + " " + s.message() + "\n";
    s = fs_remove(path("ro/f"), false);
    out += std::to_string(s.code()) + " " + s.message() + "\n";
    // The atomic write already fails while creating its temporary in ro, under "open".
    s = fs_write_atomic(path("ro/f"), "y", 0600);
    out += std::to_string(s.code()) + " " + mask_temp(s.message(), path("ro/f")) + "\n";
    return out;
  });
  // All five fail with the same code and the permission-denied text, each naming the path the
  // operation reached.
  EXPECT_EQ(answer, "2 open " + path("secret") + ": permission denied\n" + "2 open " +
                        path("closed") + ": permission denied\n" + "2 mkdir " + path("ro/new") +
                        ": permission denied\n" + "2 remove " + path("ro/f") +
                        ": permission denied\n" + "2 open <tmp>: permission denied\n");
  // With an empty text, the permission class still yields 403 and a message built from the path.
  Error reply = reply_path_error(kErrPermission, path("secret"), "");
  EXPECT_EQ(reply.code, 403);
  EXPECT_EQ(reply.message, "permission denied: " + path("secret"));
  // The root-owned file in ro is unchanged after the child's failed remove and rewrite.
  EXPECT_EQ(read_file(path("ro/f")), "x");
}

}  // namespace
}  // namespace tolvex
