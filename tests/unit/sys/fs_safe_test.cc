// The file layer's guards for remote callers: copies that cannot destroy,
// renames and removals that act only on the confirmed file, and the refusal
// of the agent's own process entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sys/child_run.h"
#include "sys/fs.h"
#include "sys/part_name.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using testing::read_file;
using testing::write_file;

// Fixture with a fresh temporary directory per test. names() lists that directory sorted, so tests
// can assert that no stray or temporary file was left.
class FsSafeTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_.file(name); }
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    Status s = fs_read_dir(
        tmp_.path(), [&](const std::string& n, bool, const FileInfo*) { out.push_back(n); }, 100);
    EXPECT_TRUE(s.ok());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir tmp_;
};

TEST_F(FsSafeTest, CopyRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // A character device and a named pipe are both refused with the same "copy ... not a regular
  // file" text, and no destination is created.
  for (const std::string& src : {std::string("/dev/zero"), path("fifo")}) {
    Result<int64_t> r = fs_copy_file(src, path("dst"), true);
    ASSERT_FALSE(r.ok()) << src;
    EXPECT_EQ(r.message(), "copy " + src + ": not a regular file");
    EXPECT_FALSE(exists(path("dst")));
  }
}

TEST_F(FsSafeTest, CopyRunsTheSourceCheckBeforeWriting) {
  write_file(path("src"), "secret");
  write_file(path("dst"), "old");
  for (bool overwrite : {true, false}) {
    // The fourth argument is a check run on the opened source. Its failing status is returned as
    // is, and neither the overwrite nor the new-name path writes anything.
    Result<int64_t> r = fs_copy_file(path("src"), path(overwrite ? "dst" : "new"), overwrite,
                                     [](const FsFile& f) {
                                       return path_error_status("open", f.path(), EACCES);
                                     });
    EXPECT_EQ(r.message(), "open " + path("src") + ": permission denied");
  }
  EXPECT_EQ(read_file(path("dst")), "old");
  // Only the two original files remain: no "new" file and no temporary.
  EXPECT_EQ(names(), (std::vector<std::string>{"dst", "src"}));
}

// A copy that runs out of room leaves the old destination whole (overwrite)
// or nothing at all (a new name), and never a temporary file.
TEST_F(FsSafeTest, FailedCopyLeavesTheOldFileWhole) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root for a small tmpfs";
  // A 1 MiB source cannot fit the 64 KiB tmpfs, so both copies run out of room partway.
  write_file(path("big"), std::string(1 << 20, 'b'));
  ASSERT_EQ(::mkdir(path("small").c_str(), 0755), 0);
  const std::string dir = path("small");
  const std::string src = path("big");
  // The tmpfs exists only in the child's private namespace and ends with it.
  std::string outcome = testing::run_in_mount_namespace([&]() -> std::string {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return "SKIP: mount";
    write_file(dir + "/dst", "old content");
    Result<int64_t> over = fs_copy_file(src, dir + "/dst", true);
    Result<int64_t> fresh = fs_copy_file(src, dir + "/fresh", false);
    std::vector<std::string> left;
    (void)fs_read_dir(dir, [&](const std::string& n, bool, const FileInfo*) { left.push_back(n); },
                      10);
    // Each failure is cut to the text from its last colon on, so the expected string does not
    // depend on which operation or path is named.
    std::string out = (over.ok() ? "copied" : over.message().substr(over.message().rfind(':'))) +
                      "|" + (fresh.ok() ? "copied" : fresh.message().substr(fresh.message().rfind(':'))) +
                      "|" + read_file(dir + "/dst");
    // Every entry left in the tmpfs is appended, so a leftover temporary or a "fresh" file would
    // change the answer.
    for (const std::string& n : left) out += "|" + n;
    return out;
  });
  // The child answers SKIP when it cannot unshare, make mounts private, or mount the tmpfs.
  if (outcome.rfind("SKIP", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, ": no space left on device|: no space left on device|old content|dst");
}

TEST_F(FsSafeTest, RenameWithoutReplaceNeverReplaces) {
  write_file(path("a"), "a");
  write_file(path("b"), "b");
  // With replace false, an existing destination fails under the source's path with "file exists",
  // and both files keep their contents.
  Status s = fs_rename_confirmed(path("a"), path("b"), false, nullptr, nullptr);
  EXPECT_EQ(s.message(), "rename " + path("a") + ": file exists");
  EXPECT_EQ(read_file(path("a")), "a");
  EXPECT_EQ(read_file(path("b")), "b");
  ASSERT_TRUE(fs_rename_confirmed(path("a"), path("b"), true, nullptr, nullptr).ok());
  EXPECT_EQ(read_file(path("b")), "a");
}

TEST_F(FsSafeTest, RenameActsOnlyOnTheConfirmedFiles) {
  write_file(path("src"), "src");
  // A ConfirmedTarget holds the lstat identity seen at confirmation time; an empty optional
  // records that the name was free.
  const ConfirmedTarget src_seen{fs_lstat_identity(path("src"))};
  const ConfirmedTarget dst_free{std::nullopt};

  // The destination was free when confirmed and is taken now.
  write_file(path("dst"), "precious");
  // dst now exists although dst_free recorded it as free. The rename is refused with kErrChanged
  // under the destination's path, and dst keeps "precious".
  Status s = fs_rename_confirmed(path("src"), path("dst"), true, &src_seen, &dst_free);
  EXPECT_EQ(error_class(s), kErrChanged);
  EXPECT_EQ(s.message(), "rename " + path("dst") + ": changed since it was confirmed");
  EXPECT_EQ(read_file(path("dst")), "precious");

  // The destination the person agreed to replace was swapped for another.
  const ConfirmedTarget dst_seen{fs_lstat_identity(path("dst"))};
  // Keeping the old file as dst.old holds its inode, so the new dst has a different identity under
  // the same name.
  ASSERT_EQ(::rename(path("dst").c_str(), path("dst.old").c_str()), 0);
  write_file(path("dst"), "swapped");
  s = fs_rename_confirmed(path("src"), path("dst"), true, &src_seen, &dst_seen);
  EXPECT_EQ(error_class(s), kErrChanged);
  EXPECT_EQ(read_file(path("dst")), "swapped");

  // The source was swapped.
  const ConfirmedTarget dst_now{fs_lstat_identity(path("dst"))};
  ASSERT_EQ(::rename(path("src").c_str(), path("src.old").c_str()), 0);
  write_file(path("src"), "other");
  // dst_now matches, so this refusal comes from the source, and the message names src.
  s = fs_rename_confirmed(path("src"), path("dst"), true, &src_seen, &dst_now);
  EXPECT_EQ(s.message(), "rename " + path("src") + ": changed since it was confirmed");

  // What was confirmed is still there: the rename happens.
  const ConfirmedTarget src_now{fs_lstat_identity(path("src"))};
  ASSERT_TRUE(fs_rename_confirmed(path("src"), path("dst"), true, &src_now, &dst_now).ok());
  EXPECT_EQ(read_file(path("dst")), "other");
}

TEST_F(FsSafeTest, RemoveActsOnlyOnTheConfirmedFile) {
  ASSERT_EQ(::mkdir(path("keep").c_str(), 0755), 0);
  write_file(path("keep/important"), "keep me");
  ASSERT_EQ(::mkdir(path("doomed").c_str(), 0755), 0);
  write_file(path("doomed/junk"), "junk");
  const ConfirmedTarget seen{fs_lstat_identity(path("doomed"))};
  // The directory is swapped for a link to another one.
  ASSERT_EQ(::rename(path("doomed").c_str(), path("doomed.moved").c_str()), 0);
  // doomed is now a link to keep. A recursive removal that followed it would delete
  // keep/important.
  ASSERT_EQ(::symlink(path("keep").c_str(), path("doomed").c_str()), 0);
  Status s = fs_remove(path("doomed"), true, &seen);
  EXPECT_EQ(error_class(s), kErrChanged);
  EXPECT_EQ(s.message(), "remove " + path("doomed") + ": changed since it was confirmed");
  EXPECT_EQ(read_file(path("keep/important")), "keep me");
  EXPECT_TRUE(exists(path("doomed")));

  // A name that was free then and holds a file now is not removed either.
  const ConfirmedTarget free_then{std::nullopt};
  write_file(path("late"), "late");
  // An empty confirmed identity is checked even for a plain file and a non-recursive removal.
  EXPECT_EQ(error_class(fs_remove(path("late"), false, &free_then)), kErrChanged);
  EXPECT_TRUE(exists(path("late")));

  const ConfirmedTarget moved{fs_lstat_identity(path("doomed.moved"))};
  ASSERT_TRUE(fs_remove(path("doomed.moved"), true, &moved).ok());
  EXPECT_FALSE(exists(path("doomed.moved")));
}

struct OwnCase {
  std::string path;
  bool refused;
};

// Opens the path, returning an open failure as is. It then applies the own-process check to the
// open file under the "open" operation.
Status open_and_check(const std::string& path, unsigned flags = 0) {
  Result<FsFile> f = fs_open(path, flags);
  if (!f.ok()) return f.status();
  return fs_refuse_own_process(*f, "open");
}

TEST_F(FsSafeTest, TheAgentsOwnProcessIsRefused) {
  // A thread of this process, alive while the paths are tried.
  std::promise<pid_t> tid_promise;
  std::promise<void> done;
  // The worker publishes its thread id and then blocks until done is set, so its /proc entries
  // exist through every case.
  std::thread worker([&] {
    tid_promise.set_value(::gettid());
    done.get_future().wait();
  });
  const std::string tid = std::to_string(tid_promise.get_future().get());
  const std::string pid = std::to_string(::getpid());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // gone is opened and then unlinked, so its /proc/self/fd link points at a deleted file. plain
  // stays an ordinary file.
  write_file(path("gone"), "deleted but open");
  const int gone_fd = ::open(path("gone").c_str(), O_RDONLY);
  ASSERT_GE(gone_fd, 0);
  ASSERT_EQ(::unlink(path("gone").c_str()), 0);
  write_file(path("plain"), "plain");
  const int plain_fd = ::open(path("plain").c_str(), O_RDONLY);

  // This process's entries are refused by every route: self, the pid, thread-self, a bare thread
  // id and the task directory. The fd links to a pipe and to a deleted file are refused too. An fd
  // link to a regular file, non-process files and PID 1 pass, unless the test itself is PID 1.
  const OwnCase cases[] = {
      {"/proc/self/environ", true},
      {"/proc/self/mem", true},
      {"/proc/" + pid + "/environ", true},
      {"/proc/thread-self/environ", true},
      {"/proc/" + tid + "/environ", true},  // a thread's own directory
      {"/proc/" + pid + "/task/" + tid + "/mem", true},
      {"/proc/self/fd/" + std::to_string(pipe_fds[0]), true},
      {"/proc/self/fd/" + std::to_string(gone_fd), true},
      {"/proc/self/fd/" + std::to_string(plain_fd), false},
      {"/proc/version", false},
      {"/proc/1/stat", pid == "1"},
      {path("plain"), false},
  };
  for (const OwnCase& c : cases) {
    Status s = open_and_check(c.path);
    EXPECT_EQ(!s.ok(), c.refused) << c.path << ": " << s.message();
    if (c.refused) {
      // Every refusal reads as plain "permission denied", with the open prefix and the path as
      // given.
      EXPECT_EQ(s.message(), "open " + c.path + ": permission denied");
    }
  }
  Status written = open_and_check("/proc/self/comm", kFsWrite | kFsMustExist);
  EXPECT_EQ(error_class(written), kErrPermission);
  // The path form checks the string without opening anything. A trailing slash and a thread's task
  // directory still count as this process; /proc/sys and the temp directory do not.
  EXPECT_EQ(error_class(fs_refuse_own_process_path("/proc/self/", "open")), kErrPermission);
  EXPECT_EQ(error_class(fs_refuse_own_process_path("/proc/" + tid + "/task", "open")), kErrPermission);
  EXPECT_TRUE(fs_refuse_own_process_path("/proc/sys", "open").ok());
  EXPECT_TRUE(fs_refuse_own_process_path(tmp_.path(), "open").ok());

  // The worker is released only after every check, so tid names a live thread throughout.
  done.set_value();
  worker.join();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(gone_fd);
  ::close(plain_fd);
}

// part_final_name maps ".<name>.<8 lower-case hex digits>.tolvex-part" back to "<dir>/<name>". It
// rejects names that are empty, "." or "..", contain a backslash, or break the pattern anywhere.
TEST(PartName, Table) {
  struct Case {
    const char* path;
    const char* final_path;  // nullptr: not an upload part
  } cases[] = {
      {".a.0123abcd.tolvex-part", "a"},
      {"/home/user/.report.pdf.0a1b2c3d.tolvex-part", "/home/user/report.pdf"},
      {"/x/...0123abcd.tolvex-part", nullptr},   // final name "."
      {"/x/....0123abcd.tolvex-part", nullptr},  // final name ".."
      {"..0123abcd.tolvex-part", nullptr},       // 22 bytes
      {".a.0123ABCD.tolvex-part", nullptr},      // upper-case digits
      {".a.0123abcg.tolvex-part", nullptr},
      {"a.b.0123abcd.tolvex-part", nullptr},     // no leading dot
      {".a\\b.0123abcd.tolvex-part", nullptr},
      {".ab0123abcd.tolvex-part", nullptr},      // no dot before the digits
      {".a.0123abcd.tolvex-part/", nullptr},
      {"/d/.a b.ffffffff.tolvex-part", "/d/a b"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got = part_final_name(c.path);
    if (c.final_path == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.path;
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.final_path) << c.path;
    }
  }
}

}  // namespace
}  // namespace tolvex
