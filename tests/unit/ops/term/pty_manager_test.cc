// Terminal sessions against real shells: the ring and its offsets, long-poll
// reads, the session limits, the reaper's rules on a fake clock, signals,
// pipe mode, and the kill of everything a shell leaves behind.
#include "ops/term/pty_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "ops/term/pty_process.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using testing::FakeClock;
using testing::TempDir;

constexpr auto kPatience = std::chrono::seconds(15);

template <class Cond>
bool eventually(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Whether pid names a process that has not ended (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

class Notices {
 public:
  void add(const std::string& text) {
    std::lock_guard lock(mu_);
    entries_.push_back(text);
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  bool has(const std::string& text) const {
    std::lock_guard lock(mu_);
    return std::find(entries_.begin(), entries_.end(), text) != entries_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class PtyManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }  // as the agent does
  // The shells read no start-up files of the user running the tests.
  void SetUp() override {
    const char* home = getenv("HOME");
    saved_home_ = home != nullptr ? home : "";
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    manager_.reset();
    setenv("HOME", saved_home_.c_str(), 1);
  }

  PtyManager& manager(bool allow_pty = true, std::function<bool(void*, size_t)> random = {}) {
    PtyManagerOptions options;
    options.clock = &clock_;
    options.notice = [this](const std::string& text) { notices_.add(text); };
    options.random = std::move(random);
    options.allow_pty = allow_pty;
    manager_.emplace(std::move(options));
    return *manager_;
  }

  std::string open(std::string_view shell = "bash") {
    Result<PtyOpened> opened = manager_->open(shell, home_.path(), PtySize{80, 24});
    EXPECT_TRUE(opened.ok()) << opened.message();
    return opened.ok() ? opened->id : std::string();
  }

  void type(const std::string& id, std::string_view text) {
    Result<size_t> written = manager_->write(id, bytes_of(text));
    ASSERT_TRUE(written.ok()) << written.message();
    ASSERT_EQ(*written, text.size());
  }

  // Reads from next (moving it) until the output read so far matches
  // pattern, or the session has exited and all was read. The output read.
  std::string read_until(const std::string& id, const std::string& pattern, uint64_t& next) {
    const std::regex re(pattern);
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      Result<PtyReadResult> read = manager_->read(id, next, 0, 0, {});
      if (!read.ok()) {
        ADD_FAILURE() << read.message();
        return seen;
      }
      seen.append(read->bytes.begin(), read->bytes.end());
      next = read->next;
      if (std::regex_search(seen, re) || read->exited) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "not seen: " << pattern << "\nseen: " << seen;
    return seen;
  }

  // Reads until the shell's exit has been reported and all output read.
  PtyReadResult read_to_exit(const std::string& id, uint64_t& next) {
    PtyReadResult last;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      Result<PtyReadResult> read = manager_->read(id, next, 0, 0, {});
      if (!read.ok()) {
        ADD_FAILURE() << read.message();
        return last;
      }
      next = read->next;
      last = *read;
      if (read->exited) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the shell did not exit";
    return last;
  }

  // The shell's pid, as it reports it.
  pid_t shell_pid(const std::string& id, uint64_t& next) {
    type(id, "echo pid=$$.\n");
    std::smatch m;
    std::string seen = read_until(id, "pid=([0-9]+)\\.", next);
    if (!std::regex_search(seen, m, std::regex("pid=([0-9]+)\\."))) return -1;
    return pid_t(std::stoi(m[1]));
  }

  FakeClock clock_;
  Notices notices_;
  TempDir home_;
  std::optional<PtyManager> manager_;
  std::string saved_home_;
};

TEST(PtyWindowSize, Clamps) {
  struct Case {
    int64_t cols, rows;
    int want_cols, want_rows;
  };
  const Case cases[] = {
      {0, 0, 80, 24},   {-5, -1, 80, 24}, {1, 1, 2, 1},        {2, 2, 2, 2},     {3, 3, 3, 3},
      {500, 300, 500, 300}, {501, 301, 500, 300}, {1LL << 40, 1LL << 40, 500, 300}, {120, 40, 120, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    PtySize size = pty_window_size(c.cols, c.rows);
    EXPECT_EQ(size.cols, c.want_cols);
    EXPECT_EQ(size.rows, c.want_rows);
  }
}

TEST(PtyEnvironment, TerminalLocaleAndTheAgentsSecrets) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool pty;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a locale is kept", {"PATH=/bin", "TERM=xterm", "PWD=/old", "LANG=de_DE.UTF-8"}, true,
       {"PATH=/bin", "LANG=de_DE.UTF-8", "PWD=/w/x", "TERM=xterm-256color"}},
      {"empty ones go", {"LC_ALL=", "A=1", "LANG=", "LC_CTYPE="}, false,
       {"A=1", "LANG=C.UTF-8", "PWD=/w/x", "TERM=dumb"}},
      {"one value keeps the empty ones", {"LC_CTYPE=C.UTF-8", "LANG="}, true,
       {"LC_CTYPE=C.UTF-8", "LANG=", "PWD=/w/x", "TERM=xterm-256color"}},
      {"a name that only starts alike", {"LANGUAGE=fr"}, true,
       {"LANGUAGE=fr", "LANG=C.UTF-8", "PWD=/w/x", "TERM=xterm-256color"}},
      {"nothing", {}, true, {"LANG=C.UTF-8", "PWD=/w/x", "TERM=xterm-256color"}},
      {"the agent's secrets", {"TOLVEX_AGENT_KEY=k", "TOLVEX_CODE=123456789", "LC_ALL=C.UTF-8", "TERMINFO=/t"}, false,
       {"LC_ALL=C.UTF-8", "TERMINFO=/t", "PWD=/w/x", "TERM=dumb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> env;
    for (const std::string& entry : c.env) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    EXPECT_EQ(pty_environment(env.data(), "/w//x/", c.pty), c.want);
  }
}

TEST_F(PtyManagerTest, ShellOnATerminalWithItsSizeAndWithoutTheAgentsSecrets) {
  setenv("TOLVEX_AGENT_KEY", "secret-key", 1);
  setenv("TOLVEX_CODE", "123456789", 1);
  manager();
  Result<PtyOpened> opened = manager_->open("", home_.path(), PtySize{100, 30});
  unsetenv("TOLVEX_AGENT_KEY");
  unsetenv("TOLVEX_CODE");
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(opened->mode, "pty");
  EXPECT_EQ(opened->shell, "bash");
  EXPECT_EQ(opened->id.size(), 16u);
  EXPECT_EQ(opened->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  uint64_t next = 0;
  type(opened->id, "echo \"[$TERM ${TOLVEX_AGENT_KEY-none} ${TOLVEX_CODE-none} $PWD]\"; stty size\n");
  read_until(opened->id, "\\[xterm-256color none none " + home_.path() + "\\]\r\n30 100\r\n", next);
  // A terminal: the shell is its session's leader and has it as its
  // controlling terminal.
  type(opened->id, "tty; ps -o tpgid= -p $$ | tr -d ' '\n");
  read_until(opened->id, "/dev/pts/[0-9]+\r\n[0-9]+\r\n", next);

  Result<PtySize> resized = manager_->resize(opened->id, PtySize{120, 40});
  ASSERT_TRUE(resized.ok());
  EXPECT_EQ(resized->cols, 120);
  type(opened->id, "stty size\n");
  read_until(opened->id, "[^0-9]40 120\r\n", next);
}

TEST_F(PtyManagerTest, ExitCodeIsReportedOnceAllOutputWasReadAndTheSessionStaysTwoMinutes) {
  manager();
  const std::string id = open();
  uint64_t next = 0;
  read_until(id, "\\$ |# ", next);  // the prompt
  type(id, "echo bye; exit 3\n");
  PtyReadResult last = read_to_exit(id, next);
  EXPECT_TRUE(last.exited);
  EXPECT_EQ(last.exit_code, 3);
  EXPECT_TRUE(eventually([&] { return notices_.has("[终端] 会话 " + id.substr(0, 8) + "（bash）里的进程已退出，退出码 3"); }));

  // An earlier offset: the exit is not reported while output is left.
  Result<PtyReadResult> early = manager_->read(id, 0, 0, 1, {});
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->exited);
  EXPECT_EQ(early->exit_code, -1);
  EXPECT_EQ(early->next, 1u);

  Result<size_t> written = manager_->write(id, bytes_of("x"));
  EXPECT_EQ(written.code(), 400);
  EXPECT_EQ(written.message(), "pty: session has exited");
  EXPECT_EQ(manager_->signal(id, "int").message(), "pty: session has exited");

  clock_.advance(119'999);
  EXPECT_TRUE(manager_->read(id, next, 0, 0, {}).ok());
  clock_.advance(1);
  Result<PtyReadResult> gone = manager_->read(id, next, 0, 0, {});
  EXPECT_EQ(gone.code(), 404);
  EXPECT_EQ(gone.message(), "pty: no such session");
}

TEST_F(PtyManagerTest, ARingKeepsTheLastMebibyteAndAReadAtOffsetZeroStartsThere) {
  manager();
  const std::string id = open();
  uint64_t next = 0;
  type(id, "head -c 3145728 /dev/zero | tr '\\0' x; exit\n");
  read_to_exit(id, next);
  ASSERT_GT(next, 3u * 1048576);
  Result<PtyReadResult> read = manager_->read(id, 0, 0, 0, {});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->offset, next - 1048576);
  EXPECT_EQ(read->next, read->offset + 262144);  // the largest payload
  EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), std::string(262144, 'x'));

  Result<PtyReadResult> small = manager_->read(id, next - 10, 0, 4, {});
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->offset, next - 10);
  EXPECT_EQ(small->bytes.size(), 4u);
}

TEST_F(PtyManagerTest, OffsetsBeyondAndAtTheEnd) {
  manager();
  const std::string id = open("sh");
  uint64_t next = 0;
  type(id, "echo ready\n");
  read_until(id, "ready\r\n.*[$#] $", next);
  Result<PtyReadResult> beyond = manager_->read(id, next + 1, 0, 0, {});
  EXPECT_EQ(beyond.code(), 400);
  EXPECT_EQ(beyond.message(), "pty: bad offset");
  Result<PtyReadResult> at_end = manager_->read(id, next, 0, 0, {});
  ASSERT_TRUE(at_end.ok());
  EXPECT_TRUE(at_end->bytes.empty());
  EXPECT_EQ(at_end->offset, next);
  EXPECT_EQ(at_end->next, next);
  EXPECT_FALSE(at_end->exited);
}

TEST_F(PtyManagerTest, ALongPollEndsWithOutputWithANewerReadOrAtItsDeadline) {
  manager();
  const std::string id = open("sh");
  uint64_t next = 0;
  type(id, "echo ready\n");
  read_until(id, "ready\r\n.*[$#] $", next);

  // Output ends the wait.
  auto waiting = std::async(std::launch::async, [&] { return manager_->read(id, next, 25'000, 0, {}); });
  type(id, "\n");
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(waiting.get()->bytes.empty());
  read_until(id, "[$#] $", next);

  // A newer read ends the older one at once, empty. The older may not have
  // begun waiting when the newer comes, so the newer is repeated until it does.
  auto older = std::async(std::launch::async, [&] { return manager_->read(id, next, 25'000, 0, {}); });
  const bool ended = eventually([&] {
    EXPECT_TRUE(manager_->read(id, next, 0, 0, {}).ok());
    return older.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  });
  ASSERT_TRUE(ended);
  Result<PtyReadResult> result = older.get();
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->bytes.empty());
  EXPECT_EQ(result->next, next);

  // The deadline, on the clock; the wait is cut to 25 s.
  auto timed = std::async(std::launch::async, [&] { return manager_->read(id, next, 99'000, 0, {}); });
  EXPECT_EQ(timed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock_.advance(25'000);
  ASSERT_EQ(timed.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(timed.get()->bytes.empty());

  // A cancelled request stops waiting.
  std::atomic<bool> cancel{false};
  auto cancelled = std::async(std::launch::async, [&] {
    return manager_->read(id, next, 25'000, 0, [&] { return cancel.load(); });
  });
  cancel = true;
  ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(cancelled.get().ok());

  // A session closed under a waiting read answers it as gone.
  auto orphan = std::async(std::launch::async, [&] { return manager_->read(id, next, 25'000, 0, {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(manager_->close(id));
  ASSERT_EQ(orphan.wait_for(kPatience), std::future_status::ready);
  Result<PtyReadResult> orphaned = orphan.get();
  EXPECT_EQ(orphaned.code(), 404);
}

TEST_F(PtyManagerTest, FourLiveSessionsAtMost) {
  manager();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(open("sh"));
  EXPECT_EQ(manager_->live_count(), 4u);
  Result<PtyOpened> fifth = manager_->open("sh", home_.path(), PtySize{80, 24});
  EXPECT_EQ(fifth.code(), 400);
  EXPECT_EQ(fifth.message(), "pty: too many sessions (max 4)");
  uint64_t next = 0;
  type(ids[0], "exit\n");
  read_to_exit(ids[0], next);
  EXPECT_EQ(manager_->live_count(), 3u);
  EXPECT_TRUE(manager_->open("sh", home_.path(), PtySize{80, 24}).ok());
}

TEST_F(PtyManagerTest, EightKeptAtMostTheOldestExitedGoesFirst) {
  manager();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(open("sh"));
    uint64_t next = 0;
    type(ids.back(), "exit\n");
    read_to_exit(ids.back(), next);
    clock_.advance(1000);  // exit times in the order of the sessions
  }
  EXPECT_TRUE(manager_->read(ids[0], 0, 0, 0, {}).ok());
  open("sh");
  EXPECT_EQ(manager_->read(ids[0], 0, 0, 0, {}).code(), 404);
  for (int i = 1; i < 8; ++i) EXPECT_TRUE(manager_->read(ids[i], 0, 0, 0, {}).ok()) << i;
}

TEST_F(PtyManagerTest, ASessionUnusedForTenMinutesEndsWithTheIdleNotice) {
  manager();
  const std::string id = open();
  uint64_t next = 0;
  const pid_t pid = shell_pid(id, next);
  ASSERT_GT(pid, 1);
  const std::string bogus = "0000000000000000";  // collects without touching the session

  clock_.advance(599'999);
  EXPECT_FALSE(manager_->close(bogus));
  EXPECT_EQ(manager_->live_count(), 1u);
  clock_.advance(1);
  EXPECT_FALSE(manager_->close(bogus));
  EXPECT_EQ(manager_->live_count(), 0u);
  // Either this thread or the reaper took it out; the notice follows.
  EXPECT_TRUE(eventually([&] { return notices_.has("[终端] 会话 " + id.substr(0, 8) + "（bash）空闲太久，已经结束"); }));
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
  EXPECT_EQ(manager_->read(id, 0, 0, 0, {}).code(), 404);

  // The reaper does the same without any request.
  const std::string second = open();
  clock_.advance(600'000);
  EXPECT_TRUE(eventually([&] { return manager_->live_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return notices_.has("[终端] 会话 " + second.substr(0, 8) + "（bash）空闲太久，已经结束"); }));
}

// The shell's job leaves the shell's process group but not its session; a
// close, whether before or after the shell exited, ends it too.
TEST_F(PtyManagerTest, ClosingKillsWhatTheShellLeftBehind) {
  for (bool exit_first : {false, true}) {
    SCOPED_TRACE(exit_first ? "shell exited" : "shell running");
    manager();
    const std::string id = open();
    uint64_t next = 0;
    type(id, "sleep 300 & disown; echo job=$!.\n");
    std::smatch m;
    std::string seen = read_until(id, "job=([0-9]+)\\.", next);
    ASSERT_TRUE(std::regex_search(seen, m, std::regex("job=([0-9]+)\\.")));
    const pid_t job = pid_t(std::stoi(m[1]));
    ASSERT_TRUE(running(job));
    if (exit_first) {
      type(id, "exit\n");
      // The job holds the terminal open: the exit is reported 3 s after it.
      ASSERT_TRUE(eventually([&] {
        clock_.advance(100);
        Result<PtyReadResult> read = manager_->read(id, next, 0, 0, {});
        if (read.ok()) next = read->next;
        return read.ok() && read->exited;
      }));
      ASSERT_TRUE(running(job));
    }
    EXPECT_TRUE(manager_->close(id));
    EXPECT_TRUE(eventually([&] { return !running(job); }));
    EXPECT_TRUE(notices_.has("[终端] 已关闭会话 " + id.substr(0, 8) + "（bash）"));
    EXPECT_FALSE(manager_->close(id));
  }
}

TEST_F(PtyManagerTest, InterruptReachesTheForegroundProgram) {
  manager();
  const std::string id = open();
  uint64_t next = 0;
  const pid_t shell = shell_pid(id, next);
  type(id, "sleep 100\n");
  // The interrupt must find sleep in the foreground, not the line editor.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
    std::string child;
    if (!(in >> child)) return false;
    std::ifstream comm("/proc/" + child + "/comm");
    std::string name;
    return comm >> name && name == "sleep";
  }));
  ASSERT_TRUE(manager_->signal(id, "int").ok());
  type(id, "echo rc=$?.\n");
  read_until(id, "rc=130\\.", next);

  Status bad = manager_->signal(id, "kill");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(bad.message(), "pty: bad signal (use int or break)");
}

TEST_F(PtyManagerTest, PipeModeRunsShWithoutATerminal) {
  manager(/*allow_pty=*/false);
  Result<PtyOpened> opened = manager_->open("bash", home_.path(), PtySize{100, 30});
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(opened->mode, "pipe");
  EXPECT_EQ(opened->shell, "sh");
  uint64_t next = 0;
  type(opened->id, "echo \"[$TERM]\"; tty\n");
  read_until(opened->id, "\\[dumb\\]\nnot a tty", next);
  Status interrupt = manager_->signal(opened->id, "");
  EXPECT_EQ(interrupt.code(), 500);
  EXPECT_EQ(interrupt.message(), "pty: interrupt failed");
  Result<PtySize> resized = manager_->resize(opened->id, PtySize{90, 20});
  ASSERT_TRUE(resized.ok());
  EXPECT_EQ(resized->cols, 90);
}

TEST_F(PtyManagerTest, WriteSizes) {
  manager(/*allow_pty=*/false);
  const std::string id = open("sh");
  type(id, "exec cat >/dev/null\n");
  Result<size_t> empty = manager_->write(id, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0u);
  const std::string block(65536, 'a');
  Result<size_t> full = manager_->write(id, bytes_of(block));
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(*full, 65536u);
  const std::string too_big(65537, 'a');
  Result<size_t> refused = manager_->write(id, bytes_of(too_big));
  EXPECT_EQ(refused.code(), 400);
  EXPECT_EQ(refused.message(), "pty: write too large (max 65536 bytes)");
}

TEST_F(PtyManagerTest, UnknownSessions) {
  manager();
  for (std::string_view id : {"", "0123456789abcdef", "0123456789ABCDEF", "0123456789abcde", "../../etc/passwd"}) {
    SCOPED_TRACE(id);
    Result<PtyReadResult> read = manager_->read(id, 0, 0, 0, {});
    EXPECT_EQ(read.code(), 404);
    EXPECT_EQ(read.message(), "pty: no such session");
    EXPECT_EQ(manager_->write(id, bytes_of("x")).code(), 404);
    EXPECT_EQ(manager_->resize(id, PtySize{80, 24}).code(), 404);
    EXPECT_EQ(manager_->signal(id, "int").code(), 404);
    EXPECT_FALSE(manager_->close(id));
  }
}

TEST_F(PtyManagerTest, StartFailuresLeaveNoSession) {
  manager();
  Result<PtyOpened> unknown = manager_->open("fish", home_.path(), PtySize{80, 24});
  EXPECT_EQ(unknown.code(), 400);
  EXPECT_EQ(unknown.message(), "unknown shell \"fish\" (use bash, sh or zsh)");
  const char* path = getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  setenv("PATH", home_.path().c_str(), 1);
  Result<PtyOpened> missing = manager_->open("sh", home_.path(), PtySize{80, 24});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(missing.code(), 400);
  EXPECT_EQ(missing.message(), "sh is not installed on this device");
  Result<PtyOpened> bad_dir = manager_->open("sh", home_.path() + "/missing", PtySize{80, 24});
  EXPECT_EQ(bad_dir.code(), 500);
  EXPECT_EQ(bad_dir.message().rfind("failed to start terminal: fork/exec ", 0), 0u) << bad_dir.message();
  EXPECT_EQ(manager_->end_all(), 0);
}

TEST_F(PtyManagerTest, SessionIdsComeFromTheRandomSource) {
  manager(true, [](void*, size_t) { return false; });
  Result<PtyOpened> no_random = manager_->open("sh", home_.path(), PtySize{80, 24});
  EXPECT_EQ(no_random.code(), 500);
  EXPECT_EQ(no_random.message(), "pty: the system random number generator is not available");

  manager(true, [](void* buf, size_t len) {
    std::memset(buf, 0xab, len);
    return true;
  });
  Result<PtyOpened> first = manager_->open("sh", home_.path(), PtySize{80, 24});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->id, "abababababababab");
  Result<PtyOpened> second = manager_->open("sh", home_.path(), PtySize{80, 24});
  EXPECT_EQ(second.code(), 500);
  EXPECT_EQ(second.message(), "pty: could not make a unique session id");
}

TEST_F(PtyManagerTest, EndAllKillsEverySession) {
  manager();
  std::vector<pid_t> pids;
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    ids.push_back(open());
    uint64_t next = 0;
    pids.push_back(shell_pid(ids.back(), next));
  }
  EXPECT_EQ(manager_->end_all(), 2);
  EXPECT_EQ(manager_->live_count(), 0u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(manager_->read(ids[i], 0, 0, 0, {}).code(), 404);
    EXPECT_TRUE(eventually([&] { return !running(pids[i]); }));
  }
  EXPECT_EQ(manager_->end_all(), 0);
}

}  // namespace
}  // namespace tolvex
