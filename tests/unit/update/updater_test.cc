// The worker against a small HTTP server serving files: the download with
// its size and hash checks, the mode bits, the trial run, the wait for an
// idle moment, the switch (with exec recorded instead of done) and the
// retries on a fake clock.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/sha256_stream.h"
#include "update/updater.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tolvex::testing {
namespace {

// Streams the bytes through SHA-256 and returns lowercase hex, the form an offer's sha256 takes.
std::string sha_hex(const std::string& data) {
  Sha256Stream s;
  s.update(ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return s.finish_hex();
}

// serve_files.py in a child process, serving dir.
class FileServer {
 public:
  // The child's stdout goes into the pipe, and the script runs on dir. The parent reads the first
  // output line as the port and builds an origin on 127.0.0.1. An empty port fails the test but
  // still yields an origin.
  explicit FileServer(const std::string& dir) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl("/usr/bin/python3", "python3", "tests/unit/update/serve_files.py", dir.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string port;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port.push_back(c);
    ::close(out[0]);
    EXPECT_FALSE(port.empty());
    origin_ = "http://127.0.0.1:" + port;
  }
  // Kills and reaps the server child so it does not outlive the fixture.
  ~FileServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& origin() const { return origin_; }

 private:
  pid_t pid_ = -1;
  std::string origin_;
};

constexpr char kNewVersion[] = "#!/bin/sh\necho 0.2.119\n";

// mu guards notices and persisted, which the updater's worker thread appends to while the test
// thread reads them. The other fields are read only after attempt returns.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> notices;
  std::vector<std::string> events;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string exec_path;
  std::string program_at_exec;
  std::vector<std::string> persisted;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // served_ is declared before server_, so its directory exists when the server starts. The
  // program directory is kept private because a directory others can write makes the updater
  // refuse. The installed program prints 0.2.118; the served good file prints 0.2.119.
  UpdaterTest() : server_(served_.path()) {
    ::chmod(program_dir_.path().c_str(), 0700);
    program_ = program_dir_.file("tolvex-agent");
    write_file(program_, "#!/bin/sh\necho 0.2.118\n");
    ::chmod(program_.c_str(), 0755);
    write_file(served_.file("good"), kNewVersion);
  }

  // random32 returns 20, so every retry waits exactly its base delay. running_sha256 hashes the
  // installed content. The exec hook records its arguments and the file found at path, then fails
  // with EACCES. The test process is therefore never replaced, and the updater's way back after a
  // failed start runs instead.
  UpdaterOptions options(Clock* clock = nullptr) {
    UpdaterOptions o;
    o.program_path = program_;
    o.running_sha256 = sha_hex("#!/bin/sh\necho 0.2.118\n");
    o.download_origin = server_.origin();
    o.clock = clock;
    o.random32 = [] { return 20u; };
    o.guard = guard_;
    o.drain_ms = 100;
    Recorded* rec = &rec_;
    o.hooks.notice = [rec](const std::string& t) {
      std::lock_guard<std::mutex> l(rec->mu);
      rec->notices.push_back(t);
    };
    o.hooks.is_idle = [this] { return idle_; };
    o.hooks.launch_plan = [](const std::string& old_path) {
      LaunchPlan plan;
      plan.argv = {"prog", "-su-child", "-su-old", old_path};
      plan.env = {"A=1"};
      return plan;
    };
    o.hooks.before_start = [rec] { rec->events.push_back("before_start"); };
    o.hooks.after_failed_start = [rec] { rec->events.push_back("after_failed_start"); };
    o.hooks.persist_failed = [rec](const std::string& h) {
      std::lock_guard<std::mutex> l(rec->mu);
      rec->persisted.push_back(h);
    };
    o.hooks.exec = [rec](const char* path, char* const argv[], char* const envp[]) {
      rec->exec_path = path;
      rec->program_at_exec = read_file(path);
      for (char* const* a = argv; *a; ++a) rec->argv.emplace_back(*a);
      for (char* const* e = envp; *e; ++e) rec->env.emplace_back(*e);
      errno = EACCES;
      return -1;
    };
    return o;
  }

  // The offer's hash and size match content exactly.
  UpdateOffer offer(const std::string& file, const std::string& content) {
    return UpdateOffer{file, sha_hex(content), int64_t(content.size())};
  }

  std::vector<std::string> notices() {
    std::lock_guard<std::mutex> l(rec_.mu);
    return rec_.notices;
  }

  TempDir program_dir_;
  TempDir served_;
  FileServer server_;
  std::string program_;
  std::shared_ptr<GuardedRequests> guard_ = std::make_shared<GuardedRequests>();
  bool idle_ = true;
  Recorded rec_;
};

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Download, checks and trial run pass, and the new file is put at program_ with the backup path
// passed in argv. Then exec fails. The outcome is permanent, program_ holds the old content again,
// no side file remains, and the guard is open.
TEST_F(UpdaterTest, DownloadChecksAndTrialRunThenSwitchWithFailedExecPutsTheOldProgramBack) {
  Updater updater(options());
  std::string reason;
  EXPECT_EQ(updater.attempt(offer("good", kNewVersion), &reason), UpdateOutcome::kPermanent);
  EXPECT_EQ(reason, "起不了新版本（exec: permission denied）");
  EXPECT_EQ(rec_.exec_path, program_);
  EXPECT_EQ(rec_.program_at_exec, kNewVersion);  // the new file stood at P
  EXPECT_EQ(rec_.argv, (std::vector<std::string>{"prog", "-su-child", "-su-old", program_ + ".old"}));
  EXPECT_EQ(rec_.env, (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"before_start", "after_failed_start"}));
  EXPECT_EQ(read_file(program_), "#!/bin/sh\necho 0.2.118\n");
  EXPECT_FALSE(exists(program_ + ".old"));
  EXPECT_FALSE(exists(program_ + ".new"));
  EXPECT_FALSE(guard_->closed());
  EXPECT_EQ(notices(), (std::vector<std::string>{"新版本下载完成并校验通过，等没有人在操作时再替换", "正在换成新版本……"}));
}

TEST_F(UpdaterTest, EveryDescriptorIsCloseOnExecWhenTheNewProgramStarts) {
  // A descriptor someone opened without close-on-exec, as a library might.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  ASSERT_EQ(::fcntl(leaked[0], F_GETFD) & FD_CLOEXEC, 0);
  UpdaterOptions o = options();
  std::vector<int> open_without_cloexec;
  // At exec, descriptors 3 to 1023 are checked; any without FD_CLOEXEC, the leaked pipe included,
  // would pass into the new program.
  o.hooks.exec = [&](const char*, char* const[], char* const[]) {
    for (int fd = 3; fd < 1024; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) open_without_cloexec.push_back(fd);
    }
    errno = ENOEXEC;
    return -1;
  };
  Updater updater(std::move(o));
  std::string reason;
  EXPECT_EQ(updater.attempt(offer("good", kNewVersion), &reason), UpdateOutcome::kPermanent);
  EXPECT_EQ(reason, "起不了新版本（exec: exec format error）");
  EXPECT_TRUE(open_without_cloexec.empty()) << open_without_cloexec.front();
  ::close(leaked[0]);
  ::close(leaked[1]);
}

// Another agent started from the same program file looks for the program
// lock before it deletes P.old: while this switch may still need its
// backup, P must be found locked, also once the download stands at P.
TEST_F(UpdaterTest, ProgramStaysLockedUntilTheExecAndTheOldProgramComesBack) {
  UpdaterOptions o = options();
  bool locked_at_exec = false;
  std::string program_at_exec;
  // A child opens the file itself and expects a non-blocking exclusive flock to fail with
  // EWOULDBLOCK. That failure shows the parent still holds the program lock while the new file
  // stands at path.
  o.hooks.exec = [&](const char* path, char* const[], char* const[]) {
    program_at_exec = read_file(path);
    // Another process, as the other agent is; the exec holds fd_lock, so
    // the child makes bare system calls only.
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
    }
    int status = 0;
    locked_at_exec = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0;
    errno = EACCES;
    return -1;
  };
  Updater updater(std::move(o));
  std::string reason;
  EXPECT_EQ(updater.attempt(offer("good", kNewVersion), &reason), UpdateOutcome::kPermanent);
  EXPECT_EQ(program_at_exec, kNewVersion);
  EXPECT_TRUE(locked_at_exec) << "another agent could delete this switch's backup";
  EXPECT_EQ(read_file(program_), "#!/bin/sh\necho 0.2.118\n");
  EXPECT_FALSE(exists(program_ + ".old"));
  EXPECT_TRUE(ProgramLock::try_take(program_).ok()) << "the lock is let go after the way back";
}

// sizeof kNewVersion counts the trailing NUL, so the first size is one byte more than the file and
// the second one byte less. A file shorter than its size is a mismatch; a longer one aborts the
// download. 404 and 403 are refused; 503 and 429 are temporary. The silent script prints only
// whitespace. No case reaches the switch.
TEST_F(UpdaterTest, FailuresOfTheDownloadAndTheTrialRun) {
  write_file(served_.file("silent"), "#!/bin/sh\nprintf ' \\n'\n");
  write_file(served_.file("exit3"), "#!/bin/sh\necho x\nexit 3\n");
  write_file(served_.file("garbage"), "\x7f" "ELFnot really");
  struct Case {
    UpdateOffer offer;
    UpdateOutcome outcome;
    std::string reason;
  } cases[] = {
      {UpdateOffer{"good", sha_hex(kNewVersion), int64_t(sizeof kNewVersion)}, UpdateOutcome::kBadFile,
       "下载到的文件大小和服务器说的不一样"},
      {UpdateOffer{"good", sha_hex(kNewVersion), int64_t(sizeof kNewVersion - 2)}, UpdateOutcome::kBadFile,
       "下载失败: 下载被中止（写文件出错或被取消）（文件比服务器说的大）"},
      {UpdateOffer{"good", std::string(64, 'e'), int64_t(sizeof kNewVersion - 1)}, UpdateOutcome::kBadFile,
       "下载到的文件校验不对"},
      {UpdateOffer{"missing", std::string(64, 'e'), 5}, UpdateOutcome::kRefused, "下载失败: 服务器回答 404"},
      {UpdateOffer{"status-503", std::string(64, 'e'), 5}, UpdateOutcome::kTemporary, "下载失败: 服务器回答 503"},
      {UpdateOffer{"status-429", std::string(64, 'e'), 5}, UpdateOutcome::kTemporary, "下载失败: 服务器回答 429"},
      {UpdateOffer{"status-403", std::string(64, 'e'), 5}, UpdateOutcome::kRefused, "下载失败: 服务器回答 403"},
      {offer("silent", "#!/bin/sh\nprintf ' \\n'\n"), UpdateOutcome::kPermanent, "新版本试跑没有通过（退出码 0，没有输出）"},
      {offer("exit3", "#!/bin/sh\necho x\nexit 3\n"), UpdateOutcome::kPermanent, "新版本试跑没有通过（退出码 3）"},
  };
  for (const Case& c : cases) {
    Updater updater(options());
    std::string reason;
    EXPECT_EQ(updater.attempt(c.offer, &reason), c.outcome) << c.offer.file << " " << reason;
    EXPECT_EQ(reason, c.reason) << c.offer.file;
    EXPECT_FALSE(exists(program_ + ".new")) << c.offer.file;
    EXPECT_TRUE(rec_.events.empty());
  }
  Updater updater(options());
  std::string reason;
  // Only the start of the trial-run reason is fixed for this file.
  EXPECT_EQ(updater.attempt(offer("garbage", "\x7f" "ELFnot really"), &reason), UpdateOutcome::kPermanent);
  EXPECT_EQ(reason.rfind("新版本试跑没有通过（", 0), 0u) << reason;
}

// The program gets the setuid and setgid bits on 0640. The .new copy drops those bits and adds
// owner execute: 0640 | 0100 = 0740. is_idle never says idle but records the mode. is_stopping
// then ends the attempt as kClosing with .new removed.
TEST_F(UpdaterTest, NewFileGetsTheProgramsModeWithOwnerExecute) {
  ::chmod(program_.c_str(), 06640);
  UpdaterOptions o = options();
  mode_t seen = 0;
  const std::string fresh = program_ + ".new";
  o.hooks.is_idle = [&] {
    struct stat st;
    if (::stat(fresh.c_str(), &st) == 0) seen = st.st_mode & 07777;
    return false;
  };
  o.hooks.is_stopping = [&] { return seen != 0; };
  Updater updater(std::move(o));
  std::string reason;
  EXPECT_EQ(updater.attempt(offer("good", kNewVersion), &reason), UpdateOutcome::kClosing);
  EXPECT_EQ(seen, 0740u);
  EXPECT_FALSE(exists(fresh));
}

// A directory writable by all makes the attempt permanent before anything is written beside the
// program.
TEST_F(UpdaterTest, RefusesWhenTheProgramDirectoryIsWritableByOthers) {
  ::chmod(program_dir_.path().c_str(), 0777);
  Updater updater(options());
  std::string reason;
  EXPECT_EQ(updater.attempt(offer("good", kNewVersion), &reason), UpdateOutcome::kPermanent);
  EXPECT_NE(reason.find("别的用户也能写"), std::string::npos);
  EXPECT_FALSE(exists(program_ + ".new"));
}

// The first idle check replaces the verified .new with other content. The updater installs nothing
// and leaves that file, as it is no longer the one it wrote.
TEST_F(UpdaterTest, ChangedWhileWaitingIsNotInstalled) {
  UpdaterOptions o = options();
  const std::string fresh = program_ + ".new";
  int asked = 0;
  o.hooks.is_idle = [&] {
    // Someone swaps the verified file for another.
    if (asked++ == 0) {
      ::unlink(fresh.c_str());
      write_file(fresh, "#!/bin/sh\necho evil\n");
    }
    return true;
  };
  Updater updater(std::move(o));
  std::string reason;
  EXPECT_EQ(updater.attempt(offer("good", kNewVersion), &reason), UpdateOutcome::kPermanent);
  EXPECT_EQ(reason, "下载好的文件在等待期间被改动了");
  EXPECT_EQ(read_file(program_), "#!/bin/sh\necho 0.2.118\n");
  EXPECT_TRUE(rec_.exec_path.empty());
  EXPECT_TRUE(exists(fresh));  // not ours: left alone
}

// The stop is raised inside is_idle, after the wait for idle has begun. The attempt ends as
// kClosing with the old program back and no start hooks run.
TEST_F(UpdaterTest, StopDuringTheSwitchPutsTheOldProgramBackAndStartsNothing) {
  UpdaterOptions o = options();
  bool stop = false;
  o.hooks.is_idle = [&] {
    stop = true;  // the stop arrives once the switch is under way
    return true;
  };
  o.hooks.is_stopping = [&] { return stop; };
  Updater updater(std::move(o));
  std::string reason;
  EXPECT_EQ(updater.attempt(offer("good", kNewVersion), &reason), UpdateOutcome::kClosing);
  EXPECT_TRUE(rec_.exec_path.empty());
  EXPECT_TRUE(rec_.events.empty());
  EXPECT_EQ(read_file(program_), "#!/bin/sh\necho 0.2.118\n");
  EXPECT_FALSE(exists(program_ + ".old"));
  EXPECT_FALSE(exists(program_ + ".new"));
  EXPECT_FALSE(guard_->closed());
}

// A request entered before the attempt holds the switch though is_idle says true. It leaves on the
// third check, and then the switch runs and the exec fails as usual. is_stopping bounds the wait
// at ten checks.
TEST_F(UpdaterTest, RunningGuardedRequestHoldsTheSwitch) {
  ASSERT_TRUE(guard_->enter());
  UpdaterOptions o = options();
  int asked = 0;
  o.hooks.is_idle = [&] {
    if (++asked == 3) guard_->leave();
    return true;
  };
  o.hooks.is_stopping = [&] { return asked > 10; };
  Updater updater(std::move(o));
  std::string reason;
  EXPECT_EQ(updater.attempt(offer("good", kNewVersion), &reason), UpdateOutcome::kPermanent);
  EXPECT_EQ(reason, "起不了新版本（exec: permission denied）");
  EXPECT_GE(asked, 3);
}

// The served bad file never matches the offered hash, so every attempt is a bad download. With r =
// 20 the first retry comes after 30000 ms and the second after 120000 ms; the third failure is
// persisted. Notices arrive from the worker thread, so wait_notices polls up to 1000 times, 10 ms
// apart.
TEST_F(UpdaterTest, WorkerRetriesA503OnTheClockAndPersistsThirdBadDownload) {
  FakeClock clock;
  write_file(served_.file("bad"), "not what was offered");
  Updater updater(options(&clock));
  UpdateOffer bad{"bad", std::string(64, 'd'), 20};
  updater.offer(bad);
  auto wait_notices = [&](size_t n) {
    for (int i = 0; i < 1000 && notices().size() < n; ++i) ::usleep(10000);
    return notices();
  };
  std::vector<std::string> seen = wait_notices(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "发现新版本，正在后台下载……");
  EXPECT_EQ(seen[1], "自动更新没有成功（临时的，第 1 次）：下载到的文件校验不对；大约 30 秒后再试，接着用当前版本");
  // One millisecond short of the delay, no retry may start; the pause gives the worker time to
  // misbehave if it would.
  clock.advance(29999);
  ::usleep(100000);
  EXPECT_EQ(notices().size(), 2u);
  clock.advance(1);
  seen = wait_notices(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2], "发现新版本，正在后台下载（第 1 次重试）……");
  EXPECT_EQ(seen[3], "自动更新没有成功（临时的，第 2 次）：下载到的文件校验不对；大约 120 秒后再试，接着用当前版本");
  clock.advance(120000);
  seen = wait_notices(6);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[5], "自动更新没有成功：下载到的文件校验不对（连着 3 次下载到的文件不对，这一版不再试），接着用当前版本");
  {
    std::lock_guard<std::mutex> l(rec_.mu);
    EXPECT_EQ(rec_.persisted, (std::vector<std::string>{bad.sha256}));
  }
  updater.offer(bad);  // failed for good: nothing happens
  // An hour later no new notice appears.
  clock.advance(3600000);
  ::usleep(100000);
  EXPECT_EQ(notices().size(), 6u);
  // Stops the updater before the fixture's server and files go away.
  updater.close();
}

// A 503 is retried on the clock after 80 % to 120 % of the base delay,
// which grows with each temporary failure up to 30 minutes.
TEST_F(UpdaterTest, A503IsRetriedAfterTheJitteredDelayOnTheClock) {
  // 61 % 41 = 20, so the third case gets exactly the base delays. The fifth failure repeats the
  // fourth's delay because the base stops at 1800000.
  const UpdateOffer busy{"status-503", std::string(64, 'e'), 5};
  struct Case {
    uint32_t random;
    std::vector<int64_t> delays_ms;  // after the 1st, 2nd, 3rd, 4th, 5th failure
  } cases[] = {
      {0, {24'000, 96'000, 480'000, 1'440'000, 1'440'000}},        // 80 %
      {40, {36'000, 144'000, 720'000, 2'160'000, 2'160'000}},      // 120 %
      {41 + 20, {30'000, 120'000, 600'000, 1'800'000, 1'800'000}},  // r mod 41
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.random);
    FakeClock clock;
    // Clears the previous case's notices so the indexes start from zero.
    rec_.notices.clear();
    UpdaterOptions o = options(&clock);
    o.random32 = [r = c.random] { return r; };
    Updater updater(std::move(o));
    updater.offer(busy);
    auto wait_notices = [&](size_t n) {
      for (int i = 0; i < 1000 && notices().size() < n; ++i) ::usleep(10000);
      return notices();
    };
    // Each failure's notice shows the delay in whole seconds. The clock stops 1 ms short with no
    // retry, and the last millisecond brings the retry notice with its number.
    for (size_t failure = 1; failure <= c.delays_ms.size(); ++failure) {
      const std::vector<std::string> seen = wait_notices(2 * failure);
      ASSERT_EQ(seen.size(), 2 * failure);
      const int64_t delay = c.delays_ms[failure - 1];
      EXPECT_EQ(seen[2 * failure - 1], "自动更新没有成功（临时的，第 " + std::to_string(failure) +
                                 " 次）：下载失败: 服务器回答 503；大约 " + std::to_string(delay / 1000) +
                                 " 秒后再试，接着用当前版本");
      clock.advance(delay - 1);
      ::usleep(50000);
      EXPECT_EQ(notices().size(), 2 * failure) << "tried before its time";
      clock.advance(1);
      const std::vector<std::string> retried = wait_notices(2 * failure + 1);
      ASSERT_GT(retried.size(), 2 * failure);
      EXPECT_EQ(retried[2 * failure], "发现新版本，正在后台下载（第 " + std::to_string(failure) + " 次重试）……");
    }
    updater.close();
  }
}

// A bad hash gives one error notice and starts no worker. An offer of the running program's hash
// is ignored without a notice check and starts none either.
TEST_F(UpdaterTest, MalformedOfferGivesItsNoticeAndStartsNothing) {
  Updater updater(options());
  Result<json_document> doc = json_parse("{\"update\":{\"file\":\"a\",\"sha256\":\"x\",\"size\":1}}");
  ASSERT_TRUE(doc.ok());
  updater.read_hello_result(&doc->root());
  EXPECT_EQ(notices(), (std::vector<std::string>{"服务器给的更新信息不对（update.sha256 不是 64 位小写十六进制），忽略"}));
  EXPECT_FALSE(updater.worker_started());
  Result<json_document> same = json_parse("{\"update\":{\"file\":\"a\",\"sha256\":\"" + updater.running_sha256() +
                                          "\",\"size\":1}}");
  updater.read_hello_result(&same->root());
  EXPECT_FALSE(updater.worker_started());
}

// A hash already in o.failed is refused before any worker starts.
TEST_F(UpdaterTest, FailedListFromTheStateFileIsNeverTried) {
  UpdaterOptions o = options();
  o.failed = {sha_hex(kNewVersion)};
  Updater updater(std::move(o));
  updater.offer(offer("good", kNewVersion));
  EXPECT_FALSE(updater.worker_started());
}

}  // namespace
}  // namespace tolvex::testing
