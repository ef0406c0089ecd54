// The exec operation end to end with real shells, a scripted permission gate
// and recorded notices.
#include "ops/exec/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "diag/safe_display.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "sys/proc_text.h"
#include "sys/shell.h"

namespace tolvex {
namespace {

using testing::TempDir;

class ScriptedGate : public ConsentGate {
 public:
  std::string mode_name = "full";
  bool bypass = false;
  Status answer;  // what confirm() says
  int asked = 0;
  std::string title, kind, summary, body;

  std::string mode() override { return mode_name; }
  bool admin_bypass(std::string_view) override { return bypass; }
  Status confirm(std::string_view t, std::string_view k, std::string_view s, std::string_view b) override {
    ++asked;
    title = t;
    kind = k;
    summary = s;
    body = b;
    return answer;
  }
};

const char kDeclined[] = "the person at the device declined this operation (or did not answer in time)";
const char kReadonly[] =
    "this device is in read-only mode: only reading files, listing directories and screenshots are allowed";

class Exec : public ::testing::Test {
 protected:
  Exec() {
    context_.gate = &gate_;
    context_.home_dir = home_.path();
    context_.cancelled = [this] { return cancel_.load(); };
    context_.reserve_more = [this](size_t bytes) {
      reserved_ += bytes;
      return allow_memory_;
    };
    context_.notice = [this](const std::string& text) { notices_.push_back(text); };
  }

  Result<std::string> run(const std::string& command, const std::string& cwd = "", int64_t timeout_sec = 0,
                          const std::string& shell = "") {
    ExecParams params;
    params.command = command;
    params.cwd = cwd;
    params.shell = shell;
    params.timeout_sec = timeout_sec;
    return exec_run(params, context_);
  }

  TempDir home_;
  ScriptedGate gate_;
  ExecContext context_;
  std::atomic<bool> cancel_{false};
  bool allow_memory_ = true;
  size_t reserved_ = 0;
  std::vector<std::string> notices_;
};

// Splits off the duration so the rest of the result can be compared whole.
std::string without_duration(const std::string& json, int64_t* duration_ms) {
  static const std::string kKey = ",\"duration_ms\":";
  size_t at = json.find(kKey);
  if (at == std::string::npos) return json;
  size_t end = json.find(',', at + kKey.size());
  *duration_ms = std::stoll(json.substr(at + kKey.size(), end - at - kKey.size()));
  return json.substr(0, at) + ",\"duration_ms\":D" + json.substr(end);
}

TEST_F(Exec, FullModeRunsAndAnswersInFixedMemberOrder) {
  Result<std::string> result = run("echo \"<hi>\"; echo err >&2; exit 2");
  ASSERT_TRUE(result.ok()) << result.message();
  int64_t duration = -1;
  EXPECT_EQ(without_duration(*result, &duration),
            "{\"exit_code\":2,\"stdout\":\"\\u003chi\\u003e\\n\",\"stderr\":\"err\\n\",\"duration_ms\":D,"
            "\"timed_out\":false,\"truncated\":false}");
  EXPECT_GE(duration, 0);
  EXPECT_LT(duration, 10000);
  EXPECT_EQ(notices_, (std::vector<std::string>{"[命令] echo \"<hi>\"; echo err >&2; exit 2"}));
  EXPECT_EQ(reserved_, 4 * std::string("echo \"<hi>\"; echo err >&2; exit 2").size() + 6291456);
  EXPECT_EQ(gate_.asked, 0);
}

TEST_F(Exec, EmptyCommandIsRefusedSilently) {
  for (const char* command : {"", " \t\n", "\u3000\u00a0"}) {
    Result<std::string> result = run(command);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.code(), 400);
    EXPECT_EQ(result.message(), "command is empty");
  }
  EXPECT_TRUE(notices_.empty());
}

TEST_F(Exec, ReadonlyModeRefuses) {
  gate_.mode_name = "readonly";
  Result<std::string> result = run("touch ran");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.code(), 403);
  EXPECT_EQ(result.message(), kReadonly);
  EXPECT_EQ(notices_, (std::vector<std::string>{"[已拒绝] 执行命令: touch ran"}));
  EXPECT_EQ(access(home_.file("ran").c_str(), F_OK), -1);
}

TEST_F(Exec, ConfirmModeAsksWithTheShownTextsThenRuns) {
  gate_.mode_name = "confirm";
  ASSERT_EQ(mkdir(home_.file("sub").c_str(), 0755), 0);
  const std::string command = "pwd\necho  two";
  Result<std::string> result = run(command, " sub/ ", 0, "BASH");
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(gate_.asked, 1);
  EXPECT_EQ(gate_.title, "执行命令");
  EXPECT_EQ(gate_.kind, "command");
  ExecConfirmText expected = exec_confirm_text("bash", home_.file("sub"), command);
  EXPECT_EQ(gate_.summary, expected.summary);
  EXPECT_EQ(gate_.body, expected.description);
  int64_t duration = 0;
  EXPECT_EQ(without_duration(*result, &duration),
            "{\"exit_code\":0,\"stdout\":\"" + home_.file("sub") +
                "\\ntwo\\n\",\"stderr\":\"\",\"duration_ms\":D,\"timed_out\":false,\"truncated\":false}");
  EXPECT_EQ(notices_, (std::vector<std::string>{"[命令] pwd echo two"}));
}

TEST_F(Exec, ConfirmModeDeclinedDoesNothing) {
  gate_.mode_name = "confirm";
  gate_.answer = Status::Fail(kDeclined, 403);
  Result<std::string> result = run("touch ran");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.code(), 403);
  EXPECT_EQ(result.message(), kDeclined);
  EXPECT_EQ(notices_, (std::vector<std::string>{"[已拒绝] 执行命令: touch ran"}));
  EXPECT_EQ(access(home_.file("ran").c_str(), F_OK), -1);
}

TEST_F(Exec, ConfirmModeAdministratorBypassRunsWithoutAsking) {
  gate_.mode_name = "confirm";
  gate_.bypass = true;
  gate_.answer = Status::Fail(kDeclined, 403);
  Result<std::string> result = run("touch ran");
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(gate_.asked, 0);
  EXPECT_EQ(access(home_.file("ran").c_str(), F_OK), 0);
}

TEST_F(Exec, ConfirmModeChecksBeforeShowingAnything) {
  gate_.mode_name = "confirm";
  testing::write_file(home_.file("file"), "x");
  const char kNul[] = "the command contains a NUL character and cannot be shown for confirmation";
  struct Case {
    std::string command, shell, cwd;
    int nul_in;  // 0 none, 1 command, 2 shell, 3 cwd
    int code;
    std::string message;
  } cases[] = {
      {"echo a", "", "", 1, 400, kNul},
      {"echo a", "bash", "", 2, 400, kNul},
      {"echo a", "", "", 3, 400, kNul},
      {"echo a", "fish", "", 0, 400, "unknown shell \"fish\" (use bash, sh or zsh)"},
      {"echo a", "", "missing", 0, 404, "not found: " + home_.file("missing")},
      {"echo a", "", "file", 0, 400, "cwd is not a directory: " + home_.file("file")},
      {std::string(70000, 'x'), "", "", 0, 400,
       "this device asks the person at it to confirm every command, and this one is too long to be "
       "shown in "
       "full (70000 bytes, the limit is 65536); nothing was shown and nothing was done"},
  };
  for (const Case& c : cases) {
    ExecParams params;
    params.command = c.command;
    params.shell = c.shell;
    params.cwd = c.cwd;
    params.command_had_nul = c.nul_in == 1;
    params.shell_had_nul = c.nul_in == 2;
    params.cwd_had_nul = c.nul_in == 3;
    Result<std::string> result = exec_run(params, context_);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.code(), c.code);
    EXPECT_EQ(result.message(), c.message);
  }
  EXPECT_EQ(gate_.asked, 0);
  EXPECT_TRUE(notices_.empty());
  // The limit itself is shown.
  EXPECT_TRUE(run(std::string(65536, ':')).ok());
  EXPECT_EQ(gate_.asked, 1);
}

TEST_F(Exec, FullModeStartFailures) {
  testing::write_file(home_.file("file"), "x");
  struct Case {
    std::string shell, cwd;
    int code;
    std::string message;
    std::string failure_notice;
  } cases[] = {
      {"fish", "", 400, "unknown shell \"fish\" (use bash, sh or zsh)", "[未执行] true（没能启动）"},
      {"", "/nonexistent-exec-test", 404, "not found: /nonexistent-exec-test",
       "[未执行] true（工作目录用不了，没有运行）"},
      {"", "file", 400, "cwd is not a directory: " + home_.file("file"), "[未执行] true（工作目录用不了，没有运行）"},
  };
  for (const Case& c : cases) {
    notices_.clear();
    Result<std::string> result = run("true", c.cwd, 0, c.shell);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.code(), c.code);
    EXPECT_EQ(result.message(), c.message);
    EXPECT_EQ(notices_, (std::vector<std::string>{"[命令] true", c.failure_notice}));
  }
}

TEST_F(Exec, TextsThatLostANulAreRefusedInEveryMode) {
  // {"command":"echo a\u0000b"} arrives as "echo ab" with the flag set: what
  // would run is not what was sent.
  ASSERT_EQ(mkdir(home_.file("sub").c_str(), 0755), 0);
  const std::string bash = path_lookup("bash").value_or("?");
  struct Case {
    const char* name;
    std::string mode;
    bool bypass;
    int nul_in;  // 1 command, 2 shell, 3 cwd
    int code;
    std::string message;
    std::vector<std::string> notices;
  } cases[] = {
      {"full, command",
       "full",
       false,
       1,
       500,
       "failed to start command: fork/exec " + bash + ": invalid argument",
       {"[命令] touch ab", "[未执行] touch ab（没能启动）"}},
      {"full, shell",
       "full",
       false,
       2,
       500,
       "failed to start command: fork/exec " + bash + ": invalid argument",
       {"[命令] touch ab", "[未执行] touch ab（没能启动）"}},
      {"full, cwd",
       "full",
       false,
       3,
       500,
       "stat " + home_.file("sub") + ": invalid argument",
       {"[命令] touch ab", "[未执行] touch ab（工作目录用不了，没有运行）"}},
      {"bypass, command",
       "confirm",
       true,
       1,
       500,
       "failed to start command: fork/exec " + bash + ": invalid argument",
       {"[命令] touch ab", "[未执行] touch ab（没能启动）"}},
      {"bypass, cwd",
       "confirm",
       true,
       3,
       500,
       "stat " + home_.file("sub") + ": invalid argument",
       {"[命令] touch ab", "[未执行] touch ab（工作目录用不了，没有运行）"}},
      {"confirm, cwd",
       "confirm",
       false,
       3,
       400,
       "the command contains a NUL character and cannot be shown for confirmation",
       {}},
      {"readonly, command", "readonly", false, 1, 403, kReadonly, {"[已拒绝] 执行命令: touch ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    gate_.mode_name = c.mode;
    gate_.bypass = c.bypass;
    ExecParams params;
    params.command = "touch ab";
    params.shell = "bash";
    params.cwd = "sub";
    params.command_had_nul = c.nul_in == 1;
    params.shell_had_nul = c.nul_in == 2;
    params.cwd_had_nul = c.nul_in == 3;
    Result<std::string> result = exec_run(params, context_);
    ASSERT_FALSE(result.ok()) << *result;
    EXPECT_EQ(result.code(), c.code);
    EXPECT_EQ(result.message(), c.message);
    EXPECT_EQ(notices_, c.notices);
    EXPECT_EQ(access(home_.file("sub/ab").c_str(), F_OK), -1);
  }
  EXPECT_EQ(gate_.asked, 0);
  // An empty working directory that only held a NUL is not the home directory.
  gate_.mode_name = "full";
  ExecParams params;
  params.command = "true";
  params.cwd_had_nul = true;
  Result<std::string> result = exec_run(params, context_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "stat " + home_.path() + ": invalid argument");
}

TEST_F(Exec, PermissionDeniedWorkingDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user for the check";
  ASSERT_EQ(mkdir(home_.file("locked").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(home_.file("locked/inner").c_str(), 0755), 0);
  ASSERT_EQ(chmod(home_.path().c_str(), 0755), 0);
  // As nobody, the stat of locked/inner is refused.
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    Result<std::string> result = run("true", "locked/inner");
    _exit(!result.ok() && result.code() == 403 &&
                  result.message() == "permission denied: " + home_.file("locked/inner")
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Exec, UninstalledShellIsRefused) {
  TempDir empty;
  const std::string old_path = getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  Result<std::string> result = run("true", "", 0, "zsh");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.code(), 400);
  EXPECT_EQ(result.message(), "zsh is not installed on this device");
  EXPECT_EQ(notices_, (std::vector<std::string>{"[命令] true", "[未执行] true（没能启动）"}));
}

TEST_F(Exec, MemoryBudgetRefusal) {
  allow_memory_ = false;
  Result<std::string> result = run("touch ran");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.code(), 500);
  EXPECT_EQ(result.message(), "too many concurrent requests");
  EXPECT_EQ(notices_, (std::vector<std::string>{"[命令] touch ran", "[未执行] touch ran（本机正忙，没有运行）"}));
  EXPECT_EQ(access(home_.file("ran").c_str(), F_OK), -1);
}

TEST_F(Exec, CancelledBeforeTheStart) {
  cancel_ = true;
  Result<std::string> result = run("touch ran");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.code(), 500);
  EXPECT_EQ(result.message(), "failed to start command: context canceled");
  EXPECT_EQ(notices_,
            (std::vector<std::string>{"[命令] touch ran",
                                      "[未执行] touch ran（还没开始运行，对方就撤回了请求，或者连接断开了）"}));
  EXPECT_EQ(access(home_.file("ran").c_str(), F_OK), -1);
}

bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// exec_run on a thread of its own against a fake clock, so the test can
// move time while the command runs. The command says it has started by
// writing a line into the FIFO "started" in its working directory.
class TimedExec : public Exec {
 protected:
  TimedExec() {
    context_.clock = &clock_;
    context_.cancelled = [this] {
      polls_.fetch_add(1);
      return cancel_.load();
    };
  }
  ~TimedExec() override {
    // Ends a command a failed test left running.
    cancel_ = true;
    clock_.advance(3600000);
    if (runner_.joinable()) runner_.join();
  }

  // Starts the command and returns the line it wrote, once the exec loop
  // has taken its start time and waits in its first slice.
  std::string start(const std::string& command, int64_t timeout_sec) {
    const std::string fifo = home_.file("started");
    if (mkfifo(fifo.c_str(), 0600) != 0) return "mkfifo failed";
    // Read-write, so opening does not wait for the command.
    const int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return "open failed";
    runner_ =
        std::thread([this, command, timeout_sec] { result_ = run(command, "", timeout_sec); });
    std::string line;
    pollfd ready{fd, POLLIN, 0};
    char c;
    while (poll(&ready, 1, 20000) == 1 && read(fd, &c, 1) == 1 && c != '\n') line += c;
    close(fd);
    wait_polls(2);
    return line;
  }
  Result<std::string> finish() {
    runner_.join();
    return result_;
  }
  // Returns once the request has been polled for withdrawal count times:
  // once before the start, then once per 50 ms slice of the clock, each
  // followed by the deadline check. With the clock standing still the loop
  // then waits in its slice.
  void wait_polls(int count) {
    while (polls_.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  testing::FakeClock clock_;
  std::atomic<int> polls_{0};
  std::thread runner_;
  Result<std::string> result_ = Error{"not run"};
};

TEST_F(TimedExec, TimeLimitKillsTheWholeGroupAtTheDeadline) {
  const std::string command = "sleep 30 & echo $! >started; sleep 30";
  const std::string line = start(command, 2);
  const pid_t background = pid_t(std::atol(line.c_str()));
  ASSERT_GT(background, 0) << line;
  clock_.advance(1999);
  wait_polls(3);
  EXPECT_TRUE(process_running(background)) << "killed before the limit";
  // The deadline is checked between slices: the kill comes with the next.
  clock_.advance(50);
  Result<std::string> result = finish();
  ASSERT_TRUE(result.ok()) << result.message();
  int64_t duration = 0;
  EXPECT_EQ(
      without_duration(*result, &duration),
      "{\"exit_code\":-1,\"stdout\":\"\",\"stderr\":\"\",\"duration_ms\":D,\"timed_out\":true,"
      "\"truncated\":false}");
  EXPECT_EQ(duration, 2049);
  EXPECT_EQ(notices_.back(), "[已中止] " + command + "（运行超过了时限，已经把它终止）");
  for (int i = 0; i < 100 && process_running(background); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(process_running(background)) << "the background child survived the kill";
}

TEST_F(TimedExec, WithdrawnRequestIsKilledButNotTimedOut) {
  const std::string command = "echo go >started; sleep 30";
  ASSERT_EQ(start(command, 1), "go");
  cancel_ = true;
  // Withdrawal is looked at between slices of 50 ms of the clock.
  clock_.advance(50);
  Result<std::string> result = finish();
  ASSERT_TRUE(result.ok()) << result.message();
  int64_t duration = 0;
  EXPECT_EQ(without_duration(*result, &duration),
            "{\"exit_code\":-1,\"stdout\":\"\",\"stderr\":\"\",\"duration_ms\":D,\"timed_out\":false,"
            "\"truncated\":false}");
  EXPECT_EQ(duration, 50);
  EXPECT_EQ(notices_, (std::vector<std::string>{
                          "[命令] " + command,
                          "[已中止] " + command +
                              "（还没运行完，对方就撤回了请求，或者连接断开了；已经把它终止）"}));
}

TEST_F(Exec, OutputIsValidUtf8AndBounded) {
  Result<std::string> result = run("printf 'a\\377\\376b\\n'; seq 1 40000 >&2");
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_TRUE(utf8_valid(*result));
  EXPECT_NE(result->find("\"stdout\":\"a\xEF\xBF\xBD" "b\\n\""), std::string::npos) << result->substr(0, 80);
  EXPECT_NE(result->find(" bytes omitted] ...\\n\\n"), std::string::npos);
  EXPECT_NE(result->find("\"truncated\":true}"), std::string::npos);
  EXPECT_LT(result->size(), 65536u + 131072u + 200u);
}

TEST_F(Exec, WorkingDirectoryIsResolvedBelowHome) {
  ASSERT_EQ(mkdir(home_.file("a").c_str(), 0755), 0);
  struct Case {
    const char* cwd;
    std::string expected;
  } cases[] = {{"", home_.path()}, {"~", home_.path()}, {"~/a/../a/", home_.file("a")}, {"a", home_.file("a")}};
  for (const Case& c : cases) {
    Result<std::string> result = run("pwd", c.cwd);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_NE(result->find("\"stdout\":\"" + c.expected + "\\n\""), std::string::npos) << c.cwd << *result;
  }
}

TEST(ExecText, TimeLimits) {
  struct Case {
    int64_t seconds, ms;
  } cases[] = {{0, 60000}, {-5, 60000}, {1, 1000}, {7200, 7200000}, {7201, 7200000}, {100000, 7200000}};
  for (const Case& c : cases) EXPECT_EQ(exec_time_limit_ms(c.seconds), c.ms) << c.seconds;
}

TEST(ExecText, Summaries) {
  const std::string a200(200, 'a');
  struct Case {
    std::string command, summary;
  } cases[] = {
      {"  ls   -la\n\t/tmp \u3000", "ls -la /tmp"},
      {"echo\u00a0\u2028x", "echo x"},
      {a200, a200},
      {a200 + "b", a200 + "…"},
      {a200 + " ", a200},
      {std::string(199, 'a') + "  b", std::string(199, 'a') + " …"},
      {std::string(201, '\xFF'), std::string(200, '\xFF') + "…"},
      {"中文" + std::string(198, 'x') + "中", "中文" + std::string(198, 'x') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(exec_summary(c.command), c.summary) << c.command;
}

TEST(ExecText, ConfirmationTextCountsLinesAndCharacters) {
  const std::string command = "echo 中\xFF\nls";
  ExecConfirmText text = exec_confirm_text("sh", "/srv/x", command);
  EXPECT_EQ(text.summary, "执行一条共 2 行、10 个字符的命令");
  std::string path_line, block;
  render_path_line(path_line, "/srv/x");
  render_numbered_block(block, command);
  EXPECT_EQ(text.description,
            "运行方式：sh\n工作目录（下面带“>|”的一行）：\n" + path_line +
                "\n命令共 2 行、10 个字符。开头带“行号|”的行是对方发来的命令原文（“..|”是太长折下来的续行）；"
                "不带的行才是本程序说的话：\n" +
                block + "\n（命令原文到此结束，共 2 行。）");
}

}  // namespace
}  // namespace tolvex
