#include "ops/exec/exec.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "diag/console.h"
#include "ops/exec/exec_checks.h"
#include "sys/errors.h"
#include "sys/fs.h"
#include "sys/paths.h"
#include "sys/proc.h"
#include "sys/proc_output.h"
#include "sys/proc_text.h"
#include "sys/shell.h"

namespace tolvex {

namespace {

constexpr char kTitle[] = "执行命令";
constexpr char kKindWord[] = "command";
constexpr size_t kReserveBaseBytes = 6291456;  // both captures and the reader's buffer, with room
constexpr int64_t kDefaultLimitMs = 60000;
constexpr int64_t kMaxLimitSec = 7200;
constexpr int64_t kWaitSliceMs = 50;

// Notices of one run, each with the command's summary.
class Notices {
 public:
  Notices(const ExecContext& context, std::string summary) : context_(context), summary_(std::move(summary)) {}

  void give(const char* format) const {
    const int len = std::snprintf(nullptr, 0, format, summary_.c_str());
    if (len < 0) return;
    std::string text(size_t(len) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, summary_.c_str());
    text.resize(size_t(len));
    if (context_.notice) {
      context_.notice(text);
    } else {
      activity_notice("%s", text.c_str());
    }
  }

 private:
  const ExecContext& context_;
  std::string summary_;
};

bool cancelled(const ExecContext& context) { return context.cancelled && context.cancelled(); }

// What the confirm mode checks before it may show the question.
struct CheckedRequest {
  std::string shell;  // resolved name
  std::string cwd;    // resolved working directory
};

Result<CheckedRequest> check_before_asking(const ExecParams& params, const ExecContext& context) {
  if (params.had_nul()) {
    return Error{"the command contains a NUL character and cannot be shown for confirmation", 400};
  }
  Result<std::string> shell = shell_resolve(params.shell);
  if (!shell.ok()) return Error{fit_text(shell.message(), kProcessErrorTextSize), 400};
  Result<std::string> cwd = command_working_directory(params.cwd, params.cwd_had_nul, context.home_dir);
  if (!cwd.ok()) return cwd.error();
  if (params.command.size() > kConfirmMaxCommandBytes) return Error{command_too_long_text(params.command.size()), 400};
  return CheckedRequest{*shell, *cwd};
}

// Confirm mode: the checks, then the question. On success the checked shell
// and working directory are what the person saw, and what runs.
Result<CheckedRequest> ask_in_person(const ExecParams& params, const ExecContext& context,
                                     const Notices& notices) {
  Result<CheckedRequest> checked = check_before_asking(params, context);
  if (!checked.ok()) return checked;
  ExecConfirmText question = exec_confirm_text(checked->shell, checked->cwd, params.command);
  Status answer = context.gate->confirm(kTitle, kKindWord, question.summary, question.description);
  if (!answer.ok()) {
    notices.give("[已拒绝] 执行命令: %s");
    return answer.error();
  }
  return checked;
}

// Runs the command to its end, killing it at the deadline or on cancellation.
Result<std::string> run_to_end(const std::string& shell, const std::string& cwd, const ExecParams& params,
                               const ExecContext& context, const Notices& notices) {
  Clock& clock = context.clock != nullptr ? *context.clock : system_clock();
  const int64_t deadline = clock.monotonic_ms() + exec_time_limit_ms(params.timeout_sec);
  if (cancelled(context)) {
    notices.give("[未执行] %s（还没开始运行，对方就撤回了请求，或者连接断开了）");
    return Error{"failed to start command: context canceled", 500};
  }
  OutCapture out, err;
  auto capture = [&out, &err](int stream, std::string_view bytes) {
    (stream == kProcStdout ? out : err).append(bytes);
  };
  // A command or shell that lost a NUL is not what the server sent: it
  // fails as a program given such an argument would.
  Result<std::unique_ptr<Proc>> started =
      params.command_had_nul || params.shell_had_nul
          ? Result<std::unique_ptr<Proc>>(proc_start_invalid_argument(shell))
          : proc_start(shell, params.command, cwd, capture, clock);
  if (!started.ok()) {
    notices.give("[未执行] %s（没能启动）");
    if (started.code() == kProcRefused) return Error{started.message(), 400};
    return Error{"failed to start command: " + started.message(), 500};
  }
  Proc& proc = **started;
  const int64_t t1 = clock.monotonic_ms();
  bool kill_sent = false;
  bool canceled = false;
  std::optional<int> exit_code;
  while (!exit_code) {
    if (!kill_sent && cancelled(context)) {
      canceled = kill_sent = true;
      proc.kill();
    } else if (!kill_sent && clock.monotonic_ms() >= deadline) {
      kill_sent = true;
      proc.kill();
    }
    exit_code = proc.wait(kWaitSliceMs);
  }
  const int64_t now = clock.monotonic_ms();
  bool timed_out = false;
  if (canceled) {
    notices.give("[已中止] %s（还没运行完，对方就撤回了请求，或者连接断开了；已经把它终止）");
  } else {
    timed_out = now >= deadline;
    if (kill_sent) notices.give("[已中止] %s（运行超过了时限，已经把它终止）");
  }
  bool out_truncated = false;
  bool err_truncated = false;
  std::string out_text = out.text(&out_truncated);
  std::string err_text = err.text(&err_truncated);
  return exec_result_json(*exit_code, out_text, err_text, now - t1, timed_out, out_truncated || err_truncated);
}

}  // namespace

int64_t exec_time_limit_ms(int64_t timeout_sec) {
  if (timeout_sec <= 0) return kDefaultLimitMs;
  return std::min(timeout_sec, kMaxLimitSec) * 1000;
}

Result<std::string> exec_run(const ExecParams& params, const ExecContext& context) {
  if (trim_unicode_space(params.command).empty()) return Error{"command is empty", 400};
  const Notices notices(context, exec_summary(params.command));
  const std::string mode = context.gate->mode();
  if (mode != "full" && mode != "confirm") {
    notices.give("[已拒绝] 执行命令: %s");
    return Error{kReadonlyModeText, 403};
  }
  std::string shell = params.shell;
  std::optional<std::string> cwd;
  if (mode == "confirm" && !context.gate->admin_bypass(kTitle)) {
    Result<CheckedRequest> checked = ask_in_person(params, context, notices);
    if (!checked.ok()) return checked.error();
    shell = checked->shell;
    cwd = checked->cwd;
  }
  notices.give("[命令] %s");
  if (!cwd) {
    Result<std::string> checked = command_working_directory(params.cwd, params.cwd_had_nul, context.home_dir);
    if (!checked.ok()) {
      notices.give("[未执行] %s（工作目录用不了，没有运行）");
      return checked.error();
    }
    cwd = *checked;
  }
  if (context.reserve_more && !context.reserve_more(4 * params.command.size() + kReserveBaseBytes)) {
    notices.give("[未执行] %s（本机正忙，没有运行）");
    return Error{"too many concurrent requests", 500};
  }
  return run_to_end(shell, *cwd, params, context, notices);
}

}  // namespace tolvex
