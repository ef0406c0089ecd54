// The workers against a scripted object store: single-shot downloads and
// their resume, pieces and the commit, cancel and abort, uploads, and the
// progress they report on a fake clock.
#include "ops/transfer/oss_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_transfer.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tolvex::testing {
namespace {

// lstat reports a link itself, so a dangling symlink at the path also counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps the permission bits with setuid, setgid and sticky; a failed stat fails the test and
// yields 0 from the zeroed struct.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class OssWorkerTest : public ::testing::Test {
 protected:
  // Each call makes a new ProgressReporter on clock_ that appends params to progress_, then runs
  // oss_get against the scripted store.
  WorkerOutcome get(const GetParams& p) {
    ProgressReporter progress(clock_, p.task_id, [this](const std::string& params) { progress_.push_back(params); });
    const TransferHttp http = store_.http();
    const WorkerEnv env{registry_, request_, progress, http, nullptr, 0};
    return oss_get(env, p);
  }
  WorkerOutcome put(const PutParams& p) {
    ProgressReporter progress(clock_, p.task_id, [this](const std::string& params) { progress_.push_back(params); });
    const TransferHttp http = store_.http();
    const WorkerEnv env{registry_, request_, progress, http, nullptr, 0};
    return oss_put(env, p);
  }
  // A one-shot download. The tests expect its task id to put the 0a1b2c3d tag into the part name
  // that part_of builds.
  GetParams single(const std::string& target) {
    GetParams p;
    p.task_id = "0a1b2c3d-task";
    p.url = "http://127.0.0.1:9/object";
    p.path = target;
    return p;
  }
  // Takes a bare file name: "f.bin" gives <dir>/.f.bin.0a1b2c3d.tolvex-part, hidden next to the
  // target.
  std::string part_of(const std::string& target) { return dir_.path() + "/." + target + ".0a1b2c3d.tolvex-part"; }

  TempDir dir_;
  FakeClock clock_;
  TransferRegistry registry_;
  TestRequest request_;
  FakeStore store_;
  std::vector<std::string> progress_;
};

TEST_F(OssWorkerTest, SingleShotWritesThePartThenRenamesItWithTheUsualModeAndFreesTheSlot) {
  store_.body = "hello, object storage";
  store_.etag = "\"e1\"";
  // Index 0 stays at time 0 for the immediate first report; later pieces arrive at 200, 400, 600,
  // 800 and 1000 ms.
  store_.before_piece = [this](size_t index) {
    if (index > 0) clock_.advance(200);
  };
  const std::string target = dir_.file("f.bin");
  WorkerOutcome out = get(single(target));
  ASSERT_TRUE(out.ok()) << out.text;
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.bytes, int64_t(store_.body.size()));
  EXPECT_EQ(read_file(target), store_.body);
  EXPECT_FALSE(exists(part_of("f.bin")));
  // One request with no extra headers: a fresh download sends no Range.
  EXPECT_EQ(store_.get_headers, std::vector<std::string>{""});
  // umask can only be read by setting it, so it sets 022 and puts the old mask back; under 022 the
  // expected mode is 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(mode_of(target), 0666 & ~mask);
  // The worker frees its slot on success.
  EXPECT_EQ(registry_.count_running(), 0);
  // 21 bytes in pieces of 4, 200 ms apart: at once, then every third
  // piece, then the end (which the last paced report did not carry).
  EXPECT_EQ(progress_, (std::vector<std::string>{
                           R"({"task_id":"0a1b2c3d-task","transferred":4,"total":21})",
                           R"({"task_id":"0a1b2c3d-task","transferred":16,"total":21})",
                           R"({"task_id":"0a1b2c3d-task","transferred":21,"total":21})",
                       }));
}

// The target starts at 0640. The part's mode is checked while the download runs, and the target's
// mode after.
TEST_F(OssWorkerTest, AReplacedFileKeepsItsModeAndThePartIsPrivateMeanwhile) {
  const std::string target = dir_.file("keep.txt");
  write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  store_.body = "new content";
  mode_t part_mode = 0;
  store_.before_piece = [&](size_t index) {
    // Index 1 comes after the first piece was written, so the part exists.
    if (index == 1) part_mode = mode_of(part_of("keep.txt"));
  };
  // Run as root, the agent also keeps the owner of what it replaces.
  const bool root = ::geteuid() == 0;
  // Only root can chown to arbitrary ids, so ownership is checked only then.
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
  }
  ASSERT_TRUE(get(single(target)).ok());
  EXPECT_EQ(part_mode, 0600u);
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(read_file(target), "new content");
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

// The part holds 1000 bytes and the registry remembers "v1" for it. The worker sends Range from
// 1000 with If-Range "v1", the 206 range starts at 1000, and 2000 new bytes make the 3000 of
// expected_size.
TEST_F(OssWorkerTest, ResumeAsksForTheRestOfTheObjectThatStartedThePart) {
  const std::string target = dir_.file("big");
  const std::string object(3000, 'x');
  write_file(part_of("big"), object.substr(0, 1000));
  registry_.remember_etag(part_of("big"), "\"v1\"");
  store_.status = 206;
  store_.content_range = "bytes 1000-2999/3000";
  store_.body = std::string(2000, 'y');
  // 2000 bytes in pieces of 512: 512, 512, 512, 464.
  store_.piece = 512;
  GetParams p = single(target);
  p.resume = true;
  p.expected_size = 3000;
  WorkerOutcome out = get(p);
  ASSERT_TRUE(out.ok()) << out.text;
  EXPECT_EQ(store_.get_headers, std::vector<std::string>{"Range: bytes=1000-\r\nIf-Range: \"v1\"\r\n"});
  // bytes counts the whole file, the 1000 resumed bytes included.
  EXPECT_EQ(out.bytes, 3000);
  EXPECT_EQ(read_file(target), std::string(1000, 'x') + std::string(2000, 'y'));
}

// The expected texts echo Content-Range verbatim, so an absent header leaves two spaces before
// "(wanted".
TEST_F(OssWorkerTest, ResumeAnsweredFromAnotherOffsetFailsAndDeletesThePart) {
  struct Case {
    const char* name;
    std::string content_range;
    std::string text;
  };
  const Case cases[] = {
      {"starts at 0", "bytes 0-2999/3000", "unexpected Content-Range bytes 0-2999/3000 (wanted start 1000)"},
      {"absent (a multipart answer)", "", "unexpected Content-Range  (wanted start 1000)"},
      {"not bytes", "items 1000-2999/3000", "unexpected Content-Range items 1000-2999/3000 (wanted start 1000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.file("big");
    // The failure deletes the part, so each case writes it again and remembers its etag again.
    write_file(part_of("big"), std::string(1000, 'x'));
    registry_.remember_etag(part_of("big"), "\"v1\"");
    store_.status = 206;
    store_.content_range = c.content_range;
    store_.body = std::string(2000, 'y');
    GetParams p = single(target);
    p.resume = true;
    WorkerOutcome out = get(p);
    EXPECT_EQ(out.code, kWorkerFailed);
    EXPECT_EQ(out.text, c.text);
    EXPECT_FALSE(exists(part_of("big")));
    EXPECT_FALSE(exists(target));
  }
}

TEST_F(OssWorkerTest, ResumeWithoutTheStartingEtagStartsOverAndAStaleOneGivesAWholeObject) {
  // With no etag remembered for the part, no Range is sent and the stale bytes are dropped.
  const std::string target = dir_.file("obj");
  write_file(part_of("obj"), "stale-bytes");
  store_.body = "the whole new object";
  store_.etag = "\"v2\"";
  GetParams p = single(target);
  p.resume = true;
  ASSERT_TRUE(get(p).ok());
  EXPECT_EQ(store_.get_headers, std::vector<std::string>{""});
  EXPECT_EQ(read_file(target), "the whole new object");

  // The server ignores a stale If-Range and answers 200: the part starts
  // over from the first byte.
  write_file(part_of("obj"), "0123456789");
  registry_.remember_etag(part_of("obj"), "\"v1\"");
  store_.get_headers.clear();
  ASSERT_TRUE(get(p).ok());
  // The Range start is the 10 bytes already in the part; the 200 answer then rewrites the part
  // from byte 0.
  EXPECT_EQ(store_.get_headers, std::vector<std::string>{"Range: bytes=10-\r\nIf-Range: \"v1\"\r\n"});
  EXPECT_EQ(read_file(target), "the whole new object");
}

// No etag is remembered here, so each resume starts over. Error statuses keep the part except 416;
// an oversized body deletes it, and a short one keeps it.
TEST_F(OssWorkerTest, FailuresOfTheAnswer) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int64_t expected_size;
    std::string text;
    bool part_left;
  };
  const Case cases[] = {
      {"404 with a page", 404, "<html>no</html>", 0, "HTTP 404: <html>no</html>", true},
      {"500 without a body", 500, "", 0, "HTTP 500", true},
      {"416 deletes the part", 416, "", 0, "HTTP 416", false},
      {"more than expected", 200, "0123456789", 6, "downloaded size exceeds expected_size (6)", false},
      {"less than expected", 200, "0123", 6, "size mismatch: expected 6, got 4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.file("t");
    // Each case uses the same paths, so the part is rewritten first.
    write_file(part_of("t"), "abc");
    store_.status = c.status;
    store_.body = c.body;
    GetParams p = single(target);
    p.resume = true;
    p.expected_size = c.expected_size;
    WorkerOutcome out = get(p);
    EXPECT_EQ(out.code, kWorkerFailed);
    // Every failure of the answer maps to reply code 500.
    EXPECT_EQ(worker_reply_code(out.code), 500);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(exists(part_of("t")), c.part_left);
    EXPECT_FALSE(exists(target));
  }
}

// Each keep_part piece lands at write_offset in the part and leaves the target absent. The
// commit_part piece renames the part once it holds total_size bytes.
TEST_F(OssWorkerTest, PiecesAtOffsetsThenTheLastOneCommits) {
  const std::string target = dir_.file("chunked");
  GetParams p = single(target);
  p.keep_part = true;
  p.total_size = 12;
  store_.body = "AAAA";
  WorkerOutcome first = get(p);
  ASSERT_TRUE(first.ok()) << first.text;
  // A kept piece reports only its own 4 bytes.
  EXPECT_EQ(first.bytes, 4);
  p.write_offset = 4;
  p.base_offset = 4;
  store_.body = "BBBB";
  ASSERT_TRUE(get(p).ok());
  EXPECT_FALSE(exists(target));
  EXPECT_EQ(read_file(part_of("chunked")), "AAAABBBB");

  p.keep_part = false;
  p.commit_part = true;
  p.write_offset = 8;
  p.base_offset = 8;
  store_.body = "CCCC";
  WorkerOutcome last = get(p);
  ASSERT_TRUE(last.ok()) << last.text;
  // The committing call reports the whole file, 12 bytes, though it fetched 4.
  EXPECT_EQ(last.bytes, 12);
  EXPECT_EQ(read_file(target), "AAAABBBBCCCC");
  EXPECT_FALSE(exists(part_of("chunked")));
  // The last report carries the full 12 of total_size, not this piece's 4.
  EXPECT_EQ(progress_.back(), R"({"task_id":"0a1b2c3d-task","transferred":12,"total":12})");
}

// With an empty url and commit_part, no request is made. The part's size is compared with
// total_size: 5 against 6 fails and keeps the part for the second call.
TEST_F(OssWorkerTest, CommitOnlyChecksTheWholeSize) {
  const std::string target = dir_.file("c");
  write_file(part_of("c"), "12345");
  GetParams p = single(target);
  p.url.clear();
  p.commit_part = true;
  p.total_size = 6;
  WorkerOutcome wrong = get(p);
  EXPECT_EQ(wrong.code, kWorkerFailed);
  EXPECT_EQ(wrong.text, "size mismatch: expected 6, got 5");
  p.total_size = 5;
  WorkerOutcome right = get(p);
  ASSERT_TRUE(right.ok()) << right.text;
  // A commit with no HTTP exchange still reports status 200 and a single 5/5 progress report.
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(read_file(target), "12345");
  EXPECT_EQ(progress_, std::vector<std::string>{R"({"task_id":"0a1b2c3d-task","transferred":5,"total":5})"});
}

// Each stop lands before the third piece, with two pieces of 4 written. Cancels delete the part;
// an abort or a closed session keeps its 8 bytes for a resume. Every case gives kWorkerCanceled
// and reply code 499.
TEST_F(OssWorkerTest, ACancelDeletesThePartAndADisconnectKeepsIt) {
  struct Case {
    const char* name;
    std::function<void()> stop;
    std::string text;
    bool part_left;
  };
  const Case cases[] = {
      {"oss.cancel", [this] { registry_.cancel("0a1b2c3d-task"); }, "oss.get canceled", false},
      {"cancel-all", [this] { registry_.cancel_all(); }, "oss.get canceled", false},
      {"abort-all", [this] { registry_.abort_all(); }, "oss.get aborted by disconnect", true},
      {"the server's $/cancel", [this] { request_.set(CancelState::kCancelledByServer); }, "oss.get canceled", false},
      {"the session closed", [this] { request_.set(CancelState::kSessionClosed); }, "oss.get aborted by disconnect",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A previous case may have left the request canceled or closed.
    request_.set(CancelState::kRunning);
    store_.body = std::string(64, 'z');
    // The hook is replaced each iteration and captures the current case by reference.
    store_.before_piece = [&](size_t index) {
      if (index == 2) c.stop();
    };
    WorkerOutcome out = get(single(dir_.file("cut")));
    EXPECT_EQ(out.code, kWorkerCanceled);
    EXPECT_EQ(worker_reply_code(out.code), 499);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(exists(part_of("cut")), c.part_left);
    if (c.part_left) {
      EXPECT_EQ(read_file(part_of("cut")), std::string(8, 'z'));
    }
    EXPECT_FALSE(exists(dir_.file("cut")));
    EXPECT_EQ(registry_.count_running(), 0);
  }
}

TEST_F(OssWorkerTest, ACanceledWorkerLeavesAFileThatReplacedItsPartAlone) {
  store_.body = std::string(64, 'z');
  // Another file takes the part's path before the cancel; the worker must delete only the part it
  // wrote. An ASSERT here returns only from the lambda.
  store_.before_piece = [&](size_t index) {
    if (index != 2) return;
    ASSERT_EQ(::unlink(part_of("swap").c_str()), 0);
    write_file(part_of("swap"), "someone else's");
    registry_.cancel("0a1b2c3d-task");
  };
  EXPECT_EQ(get(single(dir_.file("swap"))).text, "oss.get canceled");
  EXPECT_EQ(read_file(part_of("swap")), "someone else's");
}

TEST_F(OssWorkerTest, TheThirtyThirdTransferIsRefused) {
  // Every slot is taken by a "busy" task and never released, so get and put are both refused.
  for (int i = 0; i < kTransferSlots; ++i) ASSERT_TRUE(registry_.register_task("busy"));
  WorkerOutcome out = get(single(dir_.file("x")));
  EXPECT_EQ(out.code, kWorkerBusy);
  EXPECT_EQ(worker_reply_code(out.code), 500);
  EXPECT_EQ(out.text, "too many concurrent OSS transfers");
  write_file(dir_.file("src"), "data");
  // Fields are task id, path, offset, length, url and type; the last two stay 0.
  PutParams p{"t", dir_.file("src"), 0, -1, "http://127.0.0.1:9/o", "", 0, 0};
  EXPECT_EQ(put(p).text, "too many concurrent OSS transfers");
}

TEST_F(OssWorkerTest, PutSendsTheRangeAndReportsWhatTheServerSaid) {
  std::string data(120, '\0');
  // Repeating letters a..z, so an upload from the wrong offset shows wrong letters.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
  write_file(dir_.file("src"), data);
  PutParams p{"up-1", dir_.file("src"), 10, 50, "http://127.0.0.1:9/o", "application/zip", 0, 0};
  store_.status = 200;
  store_.etag = "\"abc\"";
  WorkerOutcome out = put(p);
  ASSERT_TRUE(out.ok()) << out.text;
  EXPECT_EQ(store_.uploaded, data.substr(10, 50));
  EXPECT_EQ(store_.put_length, 50);
  EXPECT_EQ(store_.put_type, "application/zip");
  EXPECT_EQ(out.etag, "\"abc\"");
  EXPECT_EQ(out.bytes, 50);
  // The first piece is reported at once, and the last report carries the full 50.
  EXPECT_EQ(progress_.front(), R"({"task_id":"up-1","transferred":4,"total":50})");
  EXPECT_EQ(progress_.back(), R"({"task_id":"up-1","transferred":50,"total":50})");

  // A refusal is the server's answer, not a failure of the transfer.
  store_.uploaded.clear();
  // uploaded is cleared because the fake's loop counts it toward the length.
  store_.status = 403;
  store_.body = "<Error>AccessDenied</Error>";
  WorkerOutcome denied = put(p);
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.excerpt, "<Error>AccessDenied</Error>");

  // 100 + 50 exceeds the 120-byte file, so kWorkerBadRequest names all three numbers.
  PutParams outside{"up-2", dir_.file("src"), 100, 50, "http://127.0.0.1:9/o", "", 0, 0};
  WorkerOutcome range = put(outside);
  EXPECT_EQ(range.code, kWorkerBadRequest);
  EXPECT_EQ(range.text, "offset/length out of range (offset=100, length=50, size=120)");
  PutParams missing{"up-3", dir_.file("nope"), 0, -1, "http://127.0.0.1:9/o", "", 0, 0};
  // A missing source is kWorkerNotFound, with the open error in its text.
  WorkerOutcome gone = put(missing);
  EXPECT_EQ(gone.code, kWorkerNotFound);
  EXPECT_EQ(gone.text, "open " + dir_.file("nope") + ": no such file or directory");
}

TEST_F(OssWorkerTest, ACanceledPutStops) {
  write_file(dir_.file("src"), std::string(64, 'q'));
  store_.before_piece = [this](size_t index) {
    // The cancel fires before the fourth read, so three pieces of 4, 12 bytes, are uploaded. Task
    // "up" matches the registry entry.
    if (index == 3) registry_.cancel("up");
  };
  PutParams p{"up", dir_.file("src"), 0, -1, "http://127.0.0.1:9/o", "", 0, 0};
  WorkerOutcome out = put(p);
  EXPECT_EQ(out.code, kWorkerCanceled);
  EXPECT_EQ(out.text, "oss.put canceled");
  EXPECT_EQ(store_.uploaded.size(), 12u);
}

}  // namespace
}  // namespace tolvex::testing
