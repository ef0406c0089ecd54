// Part-file names, and the tracking that deletes what cut-off transfers left
// behind, on a fake clock in a temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "ops/parts/part_names.h"
#include "ops/parts/part_tracker.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tolvex::testing {
namespace {

// Only absolute, normalised paths count as part paths: no empty path, relative path, doubled slash
// or "..". The file name must also have the part form.
TEST(PartNames, PartPathsAreAbsoluteAndClean) {
  EXPECT_TRUE(is_part_path("/tmp/.a.0123abcd.tolvex-part"));
  EXPECT_FALSE(is_part_path(""));
  EXPECT_FALSE(is_part_path("tmp/.a.0123abcd.tolvex-part"));
  EXPECT_FALSE(is_part_path("/tmp//.a.0123abcd.tolvex-part"));
  EXPECT_FALSE(is_part_path("/tmp/../.a.0123abcd.tolvex-part"));
  EXPECT_FALSE(is_part_path("/tmp/a.bin"));
}

// In the task tag, '/' and ':' become '_', and the tag is cut to eight characters, so
// "ab/cd:ef12345" becomes "ab_cd_ef". A short tag like "t-1" stays whole.
TEST(PartNames, DownloadPartNames) {
  struct Case {
    const char* target;
    const char* task;
    std::optional<std::string> part;
  } cases[] = {
      {"/tmp/x.bin", "ab/cd:ef12345", "/tmp/.x.bin.ab_cd_ef.tolvex-part"},
      {"/tmp/x.bin", "0123abcd-rest", "/tmp/.x.bin.0123abcd.tolvex-part"},
      {"x.bin", "t-1", ".x.bin.t-1.tolvex-part"},
      {"/tmp/x.bin", "", std::nullopt},
      {"/tmp/", "task", std::nullopt},
      {"/tmp/..", "task", std::nullopt},
      {".", "task", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_part_name(c.target, c.task), c.part) << c.target << " " << c.task;
  }
  // A 32,801-character target gives no name.
  EXPECT_FALSE(download_part_name("/" + std::string(32800, 'a'), "task").has_value());
  // Tracked only when the tag happens to be eight lower-case hex digits.
  EXPECT_TRUE(is_part_path(*download_part_name("/tmp/x.bin", "0123abcd")));
  EXPECT_FALSE(is_part_path(*download_part_name("/tmp/x.bin", "task-one")));
}

class PartTrackerTest : public ::testing::Test {
 protected:
  // The fake wall clock's base is set to now minus its monotonic seconds, so it reads the real
  // time, which is what the file mtimes are compared against.
  PartTrackerTest() {
    // File times are real; the fake wall clock starts at the real time.
    clock_.set_wall(std::time(nullptr) - clock_.monotonic_ms() / 1000);
  }

  std::unique_ptr<PartTracker> make() {
    PartTracker::Options options;
    // The list file lives under state/ in the temporary directory. The home dir also points there,
    // so Downloads/Tolvex resolves inside it.
    options.list_path = dir_.file("state/tolvex-parts.list");
    options.home_dir = dir_.path();
    options.clock = &clock_;
    options.notice = [this](const std::string& text) { notices_.push_back(text); };
    return std::make_unique<PartTracker>(std::move(options));
  }

  // A part file in the temporary directory, last modified age_sec ago.
  std::string part(const std::string& name, int64_t age_sec = 0) {
    const std::string path = dir_.file(name);
    write_file(path, "partial");
    // utimensat moves both access and modification times age_sec into the past.
    const struct timespec times[2] = {{std::time(nullptr) - age_sec, 0}, {std::time(nullptr) - age_sec, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
  std::string list() { return read_file(dir_.file("state/tolvex-parts.list")); }

  TempDir dir_;
  FakeClock clock_;
  std::vector<std::string> notices_;
};

TEST_F(PartTrackerTest, TheListFileFollowsTrackAndForget) {
  auto tracker = make();
  const std::string a = part(".a.0123abcd.tolvex-part");
  const std::string b = part(".b.0123abcd.tolvex-part");
  tracker->track(a);
  tracker->track(b);
  // A name without the part form is ignored and not listed.
  tracker->track(dir_.file("not-a-part"));
  EXPECT_EQ(list(), a + "\n" + b + "\n");
  struct stat st;
  ASSERT_EQ(::stat(dir_.file("state/tolvex-parts.list").c_str(), &st), 0);
  // The list file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  tracker->forget(a);
  EXPECT_EQ(list(), b + "\n");
  tracker->forget(b);
  EXPECT_FALSE(exists(dir_.file("state/tolvex-parts.list"))) << "no path left: the list goes";
}

// The files need not exist: tracking is bookkeeping only. The entries are 10 ms apart, so paths[0]
// is idle longest until it is tracked again.
TEST_F(PartTrackerTest, AFullTableReplacesTheEntryIdleLongest) {
  auto tracker = make();
  std::vector<std::string> paths;
  for (int i = 0; i < kTrackedParts; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, ".f%02d.0123abcd.tolvex-part", i);
    paths.push_back(dir_.file(name));
    tracker->track(paths.back());
    clock_.advance(10);
  }
  tracker->track(paths[0]);  // the first is alive again: the second is now idle longest
  const std::string extra = dir_.file(".extra.0123abcd.tolvex-part");
  // With the table full, extra evicts paths[1], leaving the size at kTrackedParts.
  tracker->track(extra);
  std::vector<std::string> tracked = tracker->tracked();
  EXPECT_EQ(tracked.size(), size_t(kTrackedParts));
  EXPECT_EQ(std::count(tracked.begin(), tracked.end(), paths[1]), 0);
  EXPECT_EQ(std::count(tracked.begin(), tracked.end(), extra), 1);
}

TEST_F(PartTrackerTest, CleanupAfterADisconnectAndAfterIdleness) {
  auto tracker = make();
  // The idle clean-up sleeps until the next entry falls due; with nothing
  // tracked, for the shortest age (anything tracked meanwhile is due later).
  EXPECT_EQ(tracker->cleanup_due_in_ms(), kPartAfterDisconnectMs);
  const std::string lost = part(".lost.0123abcd.tolvex-part");
  const std::string resumed = part(".resumed.0123abcd.tolvex-part");
  tracker->track(lost);
  tracker->track(resumed);
  // mark_disconnect starts the short deadline. Re-tracking resumed a second later frees it from
  // that deadline, so only lost is due, at kPartAfterDisconnectMs - 1000 from here.
  tracker->mark_disconnect();
  clock_.advance(1000);
  tracker->track(resumed);  // the server went on with this one
  EXPECT_EQ(tracker->cleanup_due_in_ms(), kPartAfterDisconnectMs - 1000);
  clock_.advance(kPartAfterDisconnectMs - 1000 - 1);
  EXPECT_EQ(tracker->cleanup_due_in_ms(), 1);
  // One ms early, nothing is deleted. At exactly the due time, lost is deleted and a notice names
  // it.
  tracker->cleanup(false);
  EXPECT_TRUE(exists(lost));
  clock_.advance(1);
  tracker->cleanup(false);
  EXPECT_FALSE(exists(lost));
  EXPECT_TRUE(exists(resumed));
  EXPECT_EQ(notices_, std::vector<std::string>{"[清理] 删除过期/断线残留的临时文件 " + lost});
  EXPECT_EQ(list(), resumed + "\n");
  // Due in 20 minutes, but a part tracked meanwhile could fall due after 10.
  EXPECT_EQ(tracker->cleanup_due_in_ms(), kPartAfterDisconnectMs);

  // resumed was last tracked (kPartAfterDisconnectMs - 1000) + (kPartIdleMs -
  // kPartAfterDisconnectMs + 1000) = kPartIdleMs ago, so the idle limit is inclusive.
  clock_.advance(kPartIdleMs - kPartAfterDisconnectMs + 1000);
  tracker->cleanup(false);
  EXPECT_FALSE(exists(resumed)) << "idle for 30 minutes";
  EXPECT_TRUE(tracker->tracked().empty());
}

TEST_F(PartTrackerTest, APartThatCannotBeDeletedStaysTracked) {
  auto tracker = make();
  const std::string dir_part = dir_.file(".d.0123abcd.tolvex-part");
  // A directory with a part name cannot be removed as a file, so it stays tracked.
  ASSERT_EQ(::mkdir(dir_part.c_str(), 0700), 0);
  const std::string gone = dir_.file(".gone.0123abcd.tolvex-part");
  tracker->track(dir_part);
  tracker->track(gone);
  // gone has no file. cleanup(true) drops it without a notice, even though no time has passed.
  tracker->cleanup(true);
  EXPECT_EQ(tracker->tracked(), std::vector<std::string>{dir_part});
  EXPECT_TRUE(notices_.empty());
  clock_.advance(kPartIdleMs);
  tracker->cleanup(false);
  EXPECT_EQ(tracker->cleanup_due_in_ms(), kPartRetryMs) << "a due part that stays is tried again a second later";
}

TEST_F(PartTrackerTest, StartupDeletesOldListedPartsAndTracksYoungOnes) {
  // young is 20 minutes old and old is 40, on either side of the startup cutoff.
  const std::string young = part(".young.0123abcd.tolvex-part", 20 * 60);
  const std::string old = part(".old.0123abcd.tolvex-part", 40 * 60);
  ASSERT_EQ(::mkdir(dir_.file("state").c_str(), 0700), 0);
  // The list contains a CRLF line ending, a blank line and a relative path. Only the absolute
  // entries are acted on.
  write_file(dir_.file("state/tolvex-parts.list"), young + "\r\n\n" + old + "\nrelative/.x.0123abcd.tolvex-part\n");
  ASSERT_EQ(::system(("mkdir -p '" + dir_.path() + "/Downloads/Tolvex'").c_str()), 0);
  const std::string attachment = dir_.file("Downloads/Tolvex/.mail.pdf.0123abcd.tolvex-part");
  write_file(attachment, "x");
  // The hour-old attachment in Downloads/Tolvex is deleted, while the fresh one stays. Both are
  // counted in one summary notice, not one notice per file.
  const struct timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, attachment.c_str(), times, 0), 0);
  const std::string fresh_attachment = dir_.file("Downloads/Tolvex/.new.pdf.0123abcd.tolvex-part");
  write_file(fresh_attachment, "x");

  auto tracker = make();
  tracker->startup_cleanup();
  EXPECT_TRUE(exists(young));
  EXPECT_FALSE(exists(old));
  EXPECT_FALSE(exists(attachment));
  EXPECT_TRUE(exists(fresh_attachment));
  // Only the surviving listed part is tracked, and the list is rewritten to match.
  EXPECT_EQ(tracker->tracked(), std::vector<std::string>{young});
  EXPECT_EQ(list(), young + "\n");
  EXPECT_EQ(notices_, (std::vector<std::string>{
                          "[启动清理] 删除过期临时文件 " + old,
                          "[启动清理] 清理 " + dir_.file("Downloads/Tolvex") + " 中的 1 个过期临时附件文件"}));
}

TEST_F(PartTrackerTest, APathWithALineBreakIsNotPersisted) {
  auto tracker = make();
  const std::string plain = dir_.file(".p.0123abcd.tolvex-part");
  tracker->track(plain);
  // The list holds one path per line, so a path containing a line feed is never written to it.
  tracker->track(dir_.file("a\n") + "/.q.0123abcd.tolvex-part");
  EXPECT_EQ(list(), plain + "\n");
}

}  // namespace
}  // namespace tolvex::testing
