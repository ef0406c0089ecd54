// The side files: start-up clean-up, the program lock, the exclusive
// creation of the download and the directory check, in a temporary
// directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "update/update_files.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tolvex::testing {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct Program {
  TempDir dir;
  UpdatePaths paths{dir.file("agent")};
  Program() {
    ::chmod(dir.path().c_str(), 0700);
    write_file(paths.program, "program");
  }
};

TEST(UpdateFiles, StartCleanupRemovesEveryLeftOver) {
  Program p;
  for (const std::string* f : {&p.paths.fresh, &p.paths.old, &p.paths.oldmeta, &p.paths.ack, &p.paths.probe})
    write_file(*f, "x");
  update_start_cleanup(p.paths);
  for (const std::string* f : {&p.paths.fresh, &p.paths.old, &p.paths.oldmeta, &p.paths.ack, &p.paths.probe})
    EXPECT_FALSE(exists(*f)) << *f;
  EXPECT_TRUE(exists(p.paths.program));
}

TEST(UpdateFiles, StartCleanupLeavesWhatIsNotARegularFile) {
  Program p;
  ASSERT_EQ(::mkdir(p.paths.old.c_str(), 0700), 0);
  write_file(p.paths.oldmeta, "{}");
  write_file(p.dir.file("target"), "keep");
  ASSERT_EQ(::symlink(p.dir.file("target").c_str(), p.paths.fresh.c_str()), 0);
  update_start_cleanup(p.paths);
  EXPECT_TRUE(exists(p.paths.old));
  EXPECT_FALSE(exists(p.paths.oldmeta));
  EXPECT_TRUE(exists(p.paths.fresh));
  EXPECT_EQ(read_file(p.dir.file("target")), "keep");
}

TEST(UpdateFiles, DownloadOfAnotherAgentSurvivesItsStartCleanup) {
  Program p;
  write_file(p.paths.fresh, "half a download");
  Result<ProgramLock> first = ProgramLock::try_take(p.paths.program);
  ASSERT_TRUE(first.ok()) << first.message();
  Result<ProgramLock> second = ProgramLock::try_take(p.paths.program);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.code(), kProgramLockBusy);
  update_start_cleanup(p.paths);
  EXPECT_TRUE(exists(p.paths.fresh));
  first = ProgramLock();
  EXPECT_TRUE(ProgramLock::try_take(p.paths.program).ok());
}

// Another agent from the same program file is between its download and its
// exec: P.old may be its fresh backup, its only way back when the exec
// fails. Neither a start nor a new process's clean-up deletes it then.
TEST(UpdateFiles, BackupOfASwitchUnderWayIsKeptUntilTheLockIsFree) {
  Program p;
  write_file(p.paths.old, "backup of the other agent");
  write_file(p.paths.ack, "ok");
  Result<ProgramLock> other = ProgramLock::try_take(p.paths.program);
  ASSERT_TRUE(other.ok()) << other.message();

  update_start_cleanup(p.paths);
  EXPECT_EQ(read_file(p.paths.old), "backup of the other agent");
  EXPECT_FALSE(remove_backup_unless_switching(p.paths.old));

  write_file(p.paths.ack, "ok");
  static FakeClock clock;  // outlives the detached thread
  ASSERT_TRUE(start_update_child_cleanup(p.paths.old, p.paths.ack, clock));
  // The acknowledgement goes last: once it is gone, every try was made.
  for (int i = 0; i < 500 && exists(p.paths.ack); ++i) ::usleep(10000);
  ASSERT_FALSE(exists(p.paths.ack));
  EXPECT_EQ(read_file(p.paths.old), "backup of the other agent");
  EXPECT_GE(clock.monotonic_ms(), 1'000'000 + 29 * 1000) << "gave up before its thirty tries";

  other = ProgramLock();
  EXPECT_TRUE(remove_backup_unless_switching(p.paths.old));
  EXPECT_FALSE(exists(p.paths.old));
  EXPECT_TRUE(remove_backup_unless_switching(p.paths.old)) << "a backup already gone counts as removed";
  write_file(p.paths.old, "left over");
  update_start_cleanup(p.paths);
  EXPECT_FALSE(exists(p.paths.old));
}

// Once the download is renamed to P, the program lock must still be found
// taken: the switch locks the download's own descriptor before the rename.
TEST(UpdateFiles, DownloadLockedForTheSwitchKeepsTheProgramLockedAfterTheRename) {
  Program p;
  Result<ProgramLock> held = ProgramLock::try_take(p.paths.program);
  ASSERT_TRUE(held.ok()) << held.message();
  Result<UniqueFd> fresh = create_fresh_file(p.paths.fresh);
  ASSERT_TRUE(fresh.ok()) << fresh.message();
  ASSERT_TRUE(lock_download_for_switch(fresh->get()).ok());
  ASSERT_EQ(::link(p.paths.program.c_str(), p.paths.old.c_str()), 0);
  ASSERT_EQ(::rename(p.paths.fresh.c_str(), p.paths.program.c_str()), 0);
  Result<ProgramLock> other = ProgramLock::try_take(p.paths.program);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.code(), kProgramLockBusy);
  EXPECT_FALSE(remove_backup_unless_switching(p.paths.old));
  EXPECT_TRUE(exists(p.paths.old));
  fresh = Error{"closed"};  // as at the exec: the descriptors close
  held = ProgramLock();
  EXPECT_TRUE(remove_backup_unless_switching(p.paths.old));
}

TEST(UpdateFiles, FreshFileIsCreatedAnewAndNeverThroughALink) {
  Program p;
  write_file(p.dir.file("elsewhere"), "victim");
  ASSERT_EQ(::symlink(p.dir.file("elsewhere").c_str(), p.paths.fresh.c_str()), 0);
  Result<UniqueFd> fd = create_fresh_file(p.paths.fresh);
  ASSERT_TRUE(fd.ok()) << fd.message();
  ASSERT_EQ(::write(fd->get(), "new", 3), 3);
  EXPECT_EQ(read_file(p.dir.file("elsewhere")), "victim");
  EXPECT_EQ(read_file(p.paths.fresh), "new");
  struct stat st;
  ASSERT_EQ(::lstat(p.paths.fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(same_file(fd->get(), p.paths.fresh));
  ::unlink(p.paths.fresh.c_str());
  write_file(p.paths.fresh, "other");
  EXPECT_FALSE(same_file(fd->get(), p.paths.fresh));
}

TEST(UpdateFiles, ProgramDirectoryWritableByOthersIsRefused) {
  Program p;
  EXPECT_TRUE(check_program_dir(p.paths.program).ok());
  ASSERT_EQ(::chmod(p.dir.path().c_str(), 0775), 0);
  Status s = check_program_dir(p.paths.program);
  EXPECT_EQ(s.message(), "程序所在的目录 " + p.dir.path() + " 别的用户也能写（权限 0775），不自动更新");
  ASSERT_EQ(::chmod(p.dir.path().c_str(), 0757), 0);
  EXPECT_FALSE(check_program_dir(p.paths.program).ok());
}

TEST(UpdateFiles, HashOfAFile) {
  Program p;
  write_file(p.dir.file("abc"), "abc");
  Result<std::string> h = file_sha256_hex(p.dir.file("abc"));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(file_sha256_hex(p.dir.file("missing")).ok());
}

TEST(UpdateFiles, AcknowledgementAndTheChildCleanup) {
  Program p;
  ASSERT_TRUE(write_update_ack(p.paths.ack).ok());
  EXPECT_EQ(read_file(p.paths.ack), "ok");
  struct stat st;
  ASSERT_EQ(::stat(p.paths.ack.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  write_file(p.paths.old, "old version");
  // Outlives the detached thread, whatever the test's outcome.
  static FakeClock clock;
  ASSERT_TRUE(start_update_child_cleanup(p.paths.old, p.paths.ack, clock));
  // The fake clock's sleeps pass at once; the thread ends on its own.
  for (int i = 0; i < 500 && (exists(p.paths.old) || exists(p.paths.ack)); ++i) ::usleep(10000);
  EXPECT_FALSE(exists(p.paths.old));
  EXPECT_FALSE(exists(p.paths.ack));
  EXPECT_GE(clock.monotonic_ms(), 1'000'000 + 3000);
  EXPECT_EQ(write_update_ack(p.dir.file("no/such/dir")).ok(), false);
}

}  // namespace
}  // namespace tolvex::testing
