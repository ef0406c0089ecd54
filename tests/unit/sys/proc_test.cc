// The process runner against real shells: output capture, the background-
// child grace, kills of the whole group, start failures, the child's signal
// mask, environment and descriptors.
#include "sys/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "sys/child_run.h"
#include "sys/proc_output.h"
#include "sys/proc_text.h"
#include "sys/shell.h"

namespace tolvex {
namespace {

using testing::TempDir;

// Collects both streams of a process, thread-safe.
class Collector {
 public:
  ProcOutputFn fn() {
    return [this](int stream, std::string_view bytes) {
      std::lock_guard<std::mutex> lock(mu_);
      (stream == kProcStdout ? out_ : err_).append(bytes);
    };
  }
  std::string out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::string out_, err_;
};

// Waits in 50 ms slices, as the callers do, with a hard stop for the test.
int wait_finished(Proc& proc, int64_t limit_ms = 30000) {
  const int64_t end = monotonic_ms() + limit_ms;
  while (monotonic_ms() < end) {
    if (std::optional<int> code = proc.wait(50)) return *code;
  }
  ADD_FAILURE() << "process did not finish within " << limit_ms << " ms";
  proc.kill();
  return proc.wait(-1).value_or(-2);
}

// Whether pid names a process that is still running (not gone, not a zombie).
bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' &&
         line[paren + 2] != 'X';
}

bool wait_until_gone(pid_t pid, int64_t limit_ms) {
  const int64_t end = monotonic_ms() + limit_ms;
  while (process_running(pid)) {
    if (monotonic_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Reads the first line a process prints (a background child's pid).
pid_t first_line_pid(Collector& out, int64_t limit_ms = 10000) {
  const int64_t end = monotonic_ms() + limit_ms;
  while (monotonic_ms() < end) {
    std::string text = out.out();
    size_t newline = text.find('\n');
    if (newline != std::string::npos) return pid_t(std::stol(text.substr(0, newline)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1); else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Proc, SeparatesStreamsAndReportsExitStatus) {
  Collector out;
  auto proc = proc_start("sh", "echo out; echo err >&2; exit 3", "/", out.fn());
  ASSERT_TRUE(proc.ok()) << proc.message();
  EXPECT_EQ(wait_finished(**proc), 3);
  EXPECT_EQ(out.out(), "out\n");
  EXPECT_EQ(out.err(), "err\n");
  EXPECT_FALSE((*proc)->killed());
}

// Alternating writes to both streams come back in the order written, as a
// shell's `2>&1` keeps them.
TEST(Proc, JoinedStreamsKeepTheOrderOfWrites) {
  Collector out;
  auto proc = proc_start_joined(
      "sh", "i=0; while [ $i -lt 300 ]; do i=$((i+1)); echo o$i; echo e$i >&2; done", "/", out.fn());
  ASSERT_TRUE(proc.ok()) << proc.message();
  EXPECT_EQ(wait_finished(**proc), 0);
  std::string expected;
  for (int i = 1; i <= 300; ++i) expected += "o" + std::to_string(i) + "\ne" + std::to_string(i) + "\n";
  EXPECT_EQ(out.out(), expected);
  EXPECT_EQ(out.err(), "");
}

TEST(Proc, StandardInputIsDevNullAndWorkingDirectoryApplies) {
  TempDir dir;
  Collector out;
  auto proc = proc_start("bash", "cat; pwd; echo \"$PWD\"", dir.path() + "/./", out.fn());
  ASSERT_TRUE(proc.ok()) << proc.message();
  EXPECT_EQ(wait_finished(**proc), 0);
  EXPECT_EQ(out.out(), dir.path() + "\n" + dir.path() + "\n");
}

TEST(Proc, WaitReturnsNoneWhenItsTimeOnTheClockRunsOut) {
  testing::FakeClock clock;
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("hold").c_str(), 0600), 0);
  auto proc = proc_start("sh", "read line <hold", dir.path(), nullptr, clock);
  ASSERT_TRUE(proc.ok()) << proc.message();
  // A wait already blocked sees the clock move on and gives up at its limit.
  const int64_t start = clock.monotonic_ms();
  std::optional<int> code = -2;
  std::thread waiter([&] { code = (*proc)->wait(100); });
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      clock.advance(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  waiter.join();
  done = true;
  ticker.join();
  EXPECT_EQ(code, std::nullopt);
  EXPECT_GE(clock.monotonic_ms() - start, 100);
  EXPECT_FALSE((*proc)->exited());
  std::ofstream(dir.file("hold")) << "go\n";
  EXPECT_EQ(wait_finished(**proc), 0);
  EXPECT_EQ((*proc)->wait(0), 0) << "a finished process keeps answering";
}

// Waits (in real time) until the runner has seen the process exit.
bool wait_exited(const Proc& proc, int64_t limit_ms = 10000) {
  const int64_t end = monotonic_ms() + limit_ms;
  while (!proc.exited()) {
    if (monotonic_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Proc, BackgroundChildHoldingThePipeEndsTheWaitThreeSecondsAfterTheShell) {
  testing::FakeClock clock;
  Collector out;
  auto proc = proc_start("bash", "sleep 30 & echo $!", "/", out.fn(), clock);
  ASSERT_TRUE(proc.ok()) << proc.message();
  pid_t background = first_line_pid(out);
  ASSERT_GT(background, 0);
  ASSERT_TRUE(wait_exited(**proc));
  // The grace counts on the runner's clock from the exit.
  EXPECT_FALSE((*proc)->wait(0).has_value());
  clock.advance(2999);
  EXPECT_FALSE((*proc)->wait(0).has_value());
  clock.advance(1);
  EXPECT_EQ((*proc)->wait(0), 0);
  // The straggler is left alone: only a kill at the deadline or on
  // cancellation, issued while the process runs, reaches the group.
  EXPECT_TRUE(process_running(background));
  proc->reset();
  EXPECT_TRUE(process_running(background));
  ::kill(background, SIGKILL);
}

TEST(Proc, KillEndsTheWholeProcessGroup) {
  Collector out;
  auto proc = proc_start("bash", "sleep 30 & echo $!; sleep 30", "/", out.fn());
  ASSERT_TRUE(proc.ok()) << proc.message();
  pid_t background = first_line_pid(out);
  ASSERT_GT(background, 0);
  const int64_t t0 = monotonic_ms();
  (*proc)->kill();
  (*proc)->kill();
  EXPECT_EQ(wait_finished(**proc), -1);
  EXPECT_LT(monotonic_ms() - t0, 2500) << "the group died, so the pipes closed at once";
  EXPECT_TRUE((*proc)->killed());
  EXPECT_TRUE(wait_until_gone(background, 5000));
}

TEST(Proc, KillAlsoEndsWhatMovedToAnotherGroupOfTheSession) {
  Collector out;
  // Job control puts the background child in a process group of its own;
  // the output goes to /dev/null so only the session ties it to the shell.
  auto proc = proc_start("bash", "set -m; sleep 30 >/dev/null 2>&1 & echo $!; sleep 30", "/", out.fn());
  ASSERT_TRUE(proc.ok()) << proc.message();
  pid_t escaped = first_line_pid(out);
  ASSERT_GT(escaped, 0);
  ASSERT_NE(::getpgid(escaped), (*proc)->pid()) << "the child did not leave the group";
  (*proc)->kill();
  EXPECT_EQ(wait_finished(**proc), -1);
  EXPECT_TRUE(wait_until_gone(escaped, 5000));
}

TEST(Proc, KillAlsoEndsWhatMadeASessionOfItsOwn) {
  Collector out;
  // A background child of a non-interactive shell leads no group, so
  // setsid(1) makes the new session in place and $! names the sleep.
  auto proc = proc_start("sh", "setsid sleep 30 >/dev/null 2>&1 & echo $!; wait", "/", out.fn());
  ASSERT_TRUE(proc.ok()) << proc.message();
  pid_t escaped = first_line_pid(out);
  ASSERT_GT(escaped, 0);
  for (int i = 0; i < 100 && ::getsid(escaped) != escaped; ++i) ::usleep(20000);
  ASSERT_EQ(::getsid(escaped), escaped) << "the sleep did not make a session of its own";
  (*proc)->kill();
  EXPECT_EQ(wait_finished(**proc), -1);
  EXPECT_TRUE(wait_until_gone(escaped, 5000));
  ::kill(escaped, SIGKILL);
}

TEST(Proc, DestroyingAnUnfinishedProcessKillsAndReapsIt) {
  auto proc = proc_start("sh", "sleep 30", "/", nullptr);
  ASSERT_TRUE(proc.ok()) << proc.message();
  pid_t pid = (*proc)->pid();
  const int64_t t0 = monotonic_ms();
  proc->reset();
  EXPECT_LT(monotonic_ms() - t0, 2500);
  EXPECT_FALSE(process_running(pid));
  EXPECT_NE(::kill(pid, 0), 0) << "the child was reaped";
}

TEST(Proc, StartFailuresNameTheProgramAndTheReason) {
  auto missing_dir = proc_start("sh", "true", "/nonexistent-dir-for-proc-test", nullptr);
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.code(), kProcFailed);
  EXPECT_EQ(missing_dir.message(), "fork/exec " + *path_lookup("sh") + ": no such file or directory");

  TempDir dir;
  testing::write_file(dir.file("not-executable"), "#!/bin/sh\n");
  auto denied = proc_spawn(dir.file("not-executable"), {"x"}, "/", nullptr);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.code(), kProcFailed);
  EXPECT_EQ(denied.message(), "fork/exec " + dir.file("not-executable") + ": permission denied");
}

TEST(Proc, SpawnRunsAProgramWithItsArguments) {
  Collector out;
  auto proc = proc_spawn("/bin/echo", {"echo", "-n", "a b"}, "", out.fn());
  ASSERT_TRUE(proc.ok()) << proc.message();
  EXPECT_EQ(wait_finished(**proc), 0);
  EXPECT_EQ(out.out(), "a b");
}

TEST(Proc, ChildrenDoNotSeeTheAgentsSecrets) {
  ScopedEnv key("TOLVEX_AGENT_KEY", "dk_secret_value");
  ScopedEnv code("TOLVEX_CODE", "123456789");
  ScopedEnv other("TOLVEX_PROC_TEST_VISIBLE", "yes");
  Collector out;
  auto proc = proc_start("sh", "env", "/tmp", out.fn());
  ASSERT_TRUE(proc.ok()) << proc.message();
  EXPECT_EQ(wait_finished(**proc), 0);
  std::string env = "\n" + out.out();
  EXPECT_EQ(env.find("dk_secret_value"), std::string::npos);
  EXPECT_EQ(env.find("\nTOLVEX_AGENT_KEY="), std::string::npos);
  EXPECT_EQ(env.find("\nTOLVEX_CODE="), std::string::npos);
  EXPECT_NE(env.find("\nTOLVEX_PROC_TEST_VISIBLE=yes\n"), std::string::npos);
  EXPECT_NE(env.find("\nPWD=/tmp\n"), std::string::npos);
}

TEST(Proc, ChildEnvironmentReplacesPwdAndKeepsTheRest) {
  const char* entries[] = {"PWD=/old", "A=1", "TOLVEX_AGENT_KEY=k", "TOLVEX_CODE=c", "TOLVEX_CODEX=kept",
                           "PWDX=kept", nullptr};
  std::vector<std::string> env = proc_child_environment(const_cast<char**>(entries), "/srv//x/../y/");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "TOLVEX_CODEX=kept", "PWDX=kept", "PWD=/srv/y"}));
}

// Marks every descriptor above 2 that this test process inherited from its
// own parent close-on-exec, as the agent's descriptors all are.
void make_inherited_descriptors_close_on_exec() {
  DIR* dir = opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  for (int fd : fds) {
    if (fd > 2) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
}

TEST(Proc, NoDescriptorLeaksIntoChildren) {
  // A second process started while the first one's pipes are open must see
  // only its standard streams (and ls's own directory handle, 3).
  make_inherited_descriptors_close_on_exec();
  auto first = proc_start("sh", "sleep 5", "/", nullptr);
  ASSERT_TRUE(first.ok()) << first.message();
  Collector out;
  auto second = proc_start("bash", "ls /proc/self/fd | tr '\\n' ' '", "/", out.fn());
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(wait_finished(**second), 0);
  EXPECT_EQ(out.out(), "0 1 2 3 ");
  (*first)->kill();
}

// The agent blocks SIGINT and SIGTERM in every thread; a command must still
// be interruptible.
class BlockedStopSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &saved_), 0);
  }
  void TearDown() override {
    proc_clear_child_signal_mask();
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  sigset_t saved_;
};

TEST_F(BlockedStopSignals, SigintReachesACommandStartedAfterTheBlocking) {
  proc_set_child_signal_mask(saved_);
  auto proc = proc_start("sh", "exec sleep 30", "/", nullptr);
  ASSERT_TRUE(proc.ok()) << proc.message();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::kill((*proc)->pid(), SIGINT), 0);
  std::optional<int> code = (*proc)->wait(5000);
  ASSERT_TRUE(code.has_value()) << "SIGINT did not end the command";
  EXPECT_EQ(*code, -1);
}

TEST_F(BlockedStopSignals, WithoutTheSavedMaskTheChildInheritsTheBlock) {
  // The control case: it shows the test above depends on the restored mask.
  proc_clear_child_signal_mask();
  auto proc = proc_start("sh", "exec sleep 30", "/", nullptr);
  ASSERT_TRUE(proc.ok()) << proc.message();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::kill((*proc)->pid(), SIGINT), 0);
  EXPECT_FALSE((*proc)->wait(500).has_value());
  (*proc)->kill();
  EXPECT_EQ(wait_finished(**proc), -1);
}

TEST(Proc, ChildGetsTheDefaultSigpipeAction) {
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  Collector out;
  // yes dies of SIGPIPE when head has gone; with SIGPIPE ignored it would
  // report a write error and exit 1 instead.
  auto proc = proc_start("bash", "yes | head -n 1; echo ${PIPESTATUS[0]}", "/", out.fn());
  ASSERT_TRUE(proc.ok()) << proc.message();
  EXPECT_EQ(wait_finished(**proc), 0);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(out.out(), "y\n141\n");
}

// The fields of /proc/<pid>/stat after the command name: state is [0],
// process group [2], session [3], controlling terminal [4].
std::vector<std::string> stat_fields(const std::string& stat) {
  std::vector<std::string> fields;
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return fields;
  std::istringstream rest(stat.substr(paren + 1));
  std::string field;
  while (rest >> field) fields.push_back(field);
  return fields;
}

// What a child started here can do with the terminal of the process that
// started it, as one line: its own ids and whether /dev/tty opened.
std::string child_terminal_report() {
  Collector stat;
  auto proc = proc_start("sh", "exec cat /proc/self/stat", "/", stat.fn());
  if (!proc.ok()) return "start: " + proc.message();
  if ((*proc)->wait(20000) != 0) return "cat failed";
  const std::vector<std::string> fields = stat_fields(stat.out());
  if (fields.size() < 5) return "bad stat: " + stat.out();
  const std::string pid = std::to_string((*proc)->pid());
  Collector tty;
  auto opener =
      proc_start("sh", "if (exec 3</dev/tty) 2>/dev/null; then echo opened; else echo refused; fi",
                 "/", tty.fn());
  if (!opener.ok()) return "start: " + opener.message();
  if ((*opener)->wait(20000) != 0) return "opener failed";
  return std::string("group ") + (fields[2] == pid ? "own" : fields[2]) + ", session " +
         (fields[3] == pid ? "own" : fields[3]) + ", terminal " + fields[4] + ", /dev/tty " +
         tty.out();
}

TEST(Proc, ChildRunsInASessionOfItsOwnWithoutTheTerminal) {
  // Started from a process that has a controlling terminal, as the agent in a
  // terminal window: the child must not reach that terminal (no drawing over
  // a question, no TIOCSTI into it).
  const std::string answer = testing::run_with_controlling_terminal(child_terminal_report);
  if (answer.rfind("SKIP:", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "group own, session own, terminal 0, /dev/tty refused\n");
}

// The ignored-signals mask of a process, from /proc/<pid>/status.
uint64_t ignored_signals(const std::string& status) {
  const size_t at = status.find("SigIgn:\t");
  return at == std::string::npos ? ~uint64_t{0}
                                 : std::stoull(status.substr(at + 8, 16), nullptr, 16);
}

uint64_t signal_bit(int sig) { return uint64_t{1} << (sig - 1); }

TEST(Proc, ChildStartsWithEverySignalAtItsDefaultAction) {
  // Ignored here as nohup or a non-interactive shell's "&" would leave them
  // for the agent; glibc's spawn adds its own two (32 and 33).
  const int ignored[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGUSR1, SIGRTMIN + 1};
  struct sigaction ignore {
  }, old[std::size(ignored)];
  ignore.sa_handler = SIG_IGN;
  for (size_t i = 0; i < std::size(ignored); ++i)
    ASSERT_EQ(sigaction(ignored[i], &ignore, &old[i]), 0);
  Collector out;
  auto proc = proc_start("sh", "exec cat /proc/self/status", "/", out.fn());
  ASSERT_TRUE(proc.ok()) << proc.message();
  EXPECT_EQ(wait_finished(**proc), 0);
  for (size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &old[i], nullptr);
  EXPECT_EQ(ignored_signals(out.out()), 0u) << std::hex << ignored_signals(out.out());
}

TEST(Proc, ChildSignalResetAfterForkRestoresDefaults) {
  // A forked child that the runner did not start: every signal the C library
  // lets a program set goes back to its default (its own two, 32 and 33,
  // only the spawn attributes reach).
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGUSR2, SIGRTMAX}) sigaction(sig, &ignore, nullptr);
    proc_child_signal_reset();
    dup2(fds[1], 1);
    execl("/bin/cat", "cat", "/proc/self/status", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string status;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) status.append(buf, size_t(n));
  close(fds[0]);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  const uint64_t reserved = signal_bit(32) | signal_bit(33);
  EXPECT_EQ(ignored_signals(status) & ~reserved, 0u) << std::hex << ignored_signals(status);
}

TEST(ProcShell, LongUnknownShellTextIsCutAtACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "中";
  for (const std::string& shell : {name, "x" + name, "xx" + name}) {
    auto proc = proc_start(shell, "true", "/", nullptr);
    ASSERT_FALSE(proc.ok());
    EXPECT_EQ(proc.code(), kProcRefused);
    EXPECT_TRUE(utf8_valid(proc.message())) << proc.message().size();
    EXPECT_LE(proc.message().size(), 599u);
    EXPECT_GE(proc.message().size(), 597u);
    EXPECT_EQ(proc.message().rfind("unknown shell \"" + shell.substr(0, 10), 0), 0u);
  }
}

// ---- shell choice and PATH lookup

TEST(Shell, ResolvesNames) {
  struct Case {
    const char* name;
    const char* expected;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {"bash", "bash", nullptr},
      {" Bash\t", "bash", nullptr},
      {"SH", "sh", nullptr},
      {"ZSH", "zsh", nullptr},
      {"fish", nullptr, "unknown shell \"fish\" (use bash, sh or zsh)"},
      {" Fish\n", nullptr, "unknown shell \" Fish\\n\" (use bash, sh or zsh)"},
      {"/bin/bash", nullptr, "unknown shell \"/bin/bash\" (use bash, sh or zsh)"},
      {"a\"b\\c\x01\x7f", nullptr, "unknown shell \"a\\\"b\\\\c\\x01\\x7f\" (use bash, sh or zsh)"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = shell_resolve(c.name);
    if (c.expected) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.message();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.message(), c.error);
    }
  }
}

TEST(Shell, DefaultIsBashWhenInstalledElseSh) {
  EXPECT_EQ(*shell_resolve(""), path_lookup("bash") ? "bash" : "sh");
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_EQ(*shell_resolve("  "), "sh");
}

TEST(Shell, QuotedFormEscapesControlCharacters) {
  EXPECT_EQ(quoted_form(std::string("\a\b\t\n\v\f\r\x1b", 8)), "\"\\a\\b\\t\\n\\v\\f\\r\\x1b\"");
  EXPECT_EQ(quoted_form("中文"), "\"中文\"");
}

class PathLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("rel").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("bin/tooldir").c_str(), 0755), 0);
    make_executable(dir_.file("bin/tool"));
    make_executable(dir_.file("rel/tool"));
    make_executable(dir_.file("tool"));
    testing::write_file(dir_.file("bin/plain"), "");
    old_cwd_ = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_cwd_), 0);
    free(old_cwd_);
  }
  static void make_executable(const std::string& path) {
    testing::write_file(path, "#!/bin/sh\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  TempDir dir_;
  char* old_cwd_ = nullptr;
};

TEST_F(PathLookup, TakesTheFirstExecutableAndRefusesRelativeHits) {
  const std::string bin = dir_.file("bin");
  struct Case {
    std::string name;
    std::optional<std::string> path_value;
    std::optional<std::string> expected;
  } cases[] = {
      {"tool", bin, bin + "/tool"},
      {"tool", "/nonexistent:" + bin + "/", bin + "/tool"},
      {"tool", "rel:" + bin, std::nullopt},        // relative entry holds it first
      {"tool", ":" + bin, std::nullopt},           // empty entry means "."
      {"tool", bin + ":.", bin + "/tool"},         // the absolute hit comes first
      {"tooldir", bin, std::nullopt},              // a directory is not a program
      {"plain", bin, std::nullopt},                // no execute permission
      {"tool", "", std::nullopt},                  // empty PATH
      {"tool", std::nullopt, std::nullopt},        // unset PATH
      {"./tool", "/nonexistent", "./tool"},        // a name with '/' is taken as given
      {bin + "/plain", bin, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_lookup_in(c.name, c.path_value ? c.path_value->c_str() : nullptr), c.expected)
        << c.name << " with PATH=" << c.path_value.value_or("(unset)");
  }
}

TEST_F(PathLookup, ARelativePathEntryBeforeTheRealShellRefusesTheShell) {
  make_executable(dir_.file("bash"));
  ScopedEnv path("PATH", (".:" + std::string(getenv("PATH"))).c_str());
  EXPECT_EQ(path_lookup("bash"), std::nullopt);
  auto proc = proc_start("bash", "true", "/", nullptr);
  ASSERT_FALSE(proc.ok());
  EXPECT_EQ(proc.code(), kProcRefused);
  EXPECT_EQ(proc.message(), "bash is not installed on this device");
}

TEST(ProcShell, UninstalledShellIsRefused) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  auto proc = proc_start("zsh", "true", "/", nullptr);
  ASSERT_FALSE(proc.ok());
  EXPECT_EQ(proc.code(), kProcRefused);
  EXPECT_EQ(proc.message(), "zsh is not installed on this device");
  auto fish = proc_start("fish", "true", "/", nullptr);
  ASSERT_FALSE(fish.ok());
  EXPECT_EQ(fish.code(), kProcRefused);
  EXPECT_EQ(fish.message(), "unknown shell \"fish\" (use bash, sh or zsh)");
}

TEST(ProcShell, ZshFoundOnPathRunsTheCommand) {
  // A stand-in zsh on PATH shows the name is accepted and looked up.
  TempDir dir;
  ASSERT_EQ(symlink("/bin/sh", dir.file("zsh").c_str()), 0);
  ScopedEnv path("PATH", (dir.path() + ":/usr/bin:/bin").c_str());
  Collector out;
  auto proc = proc_start("ZSH", "echo ran", "/", out.fn());
  ASSERT_TRUE(proc.ok()) << proc.message();
  EXPECT_EQ(wait_finished(**proc), 0);
  EXPECT_EQ(out.out(), "ran\n");
}

TEST(ProcShell, RealZshWhenInstalled) {
  if (!path_lookup("zsh")) GTEST_SKIP() << "zsh is not installed on this machine";
  Collector out;
  auto proc = proc_start("zsh", "echo $ZSH_VERSION | cut -c1", "/", out.fn());
  ASSERT_TRUE(proc.ok()) << proc.message();
  EXPECT_EQ(wait_finished(**proc), 0);
  EXPECT_NE(out.out(), "\n");
}

}  // namespace
}  // namespace tolvex
