// The exec operation: one shell command run for the technician, answered
// when it has ended with its exit code and captured output.
//
// This module is the operation without the RPC glue: the dispatcher decodes
// "ExecParams" into ExecParams and turns the Result into the reply. What the
// operation needs from its surroundings comes in through ExecContext:
//
//   ConsentGate   the permission gate: the mode in force, the administrator
//                 bypass and the person's answer (confirm_operation). The
//                 consent module implements it.
//   cancelled     polled before the start and every 50 ms while the command
//                 runs; true once the server withdrew the request or the
//                 connection ended.
//   reserve_more  adds bytes to the request's share of the memory budget;
//                 false when the budget refuses them.
//   notice        one activity notice (the console renders remote text
//                 safely); activity_notice by default.
//   clock         the time limit, the duration and the process runner's
//                 time rules read it; the system clock by default.
//
// Threads: exec_run blocks the calling request thread until the command has
// ended; the context's callables are called on that thread only. The text
// functions are pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"

namespace tolvex {

// "ExecParams"; absent members keep these defaults. The *_had_nul flags: the
// JSON reader dropped a NUL character from that text, so it is not what the
// server meant and is never run, shown or used as a directory.
struct ExecParams {
  std::string command;
  std::string shell;
  std::string cwd;
  int64_t timeout_sec = 0;
  bool run_as_user = false;  // accepted; no effect on this platform
  bool command_had_nul = false;
  bool shell_had_nul = false;
  bool cwd_had_nul = false;

  bool had_nul() const { return command_had_nul || shell_had_nul || cwd_had_nul; }
};

// The permission gate as the operation sees it.
class ConsentGate {
 public:
  virtual ~ConsentGate() = default;
  // The mode in force, read once per operation: "full", "confirm" or
  // "readonly".
  virtual std::string mode() = 0;
  // confirm mode: whether a verified administrator lets this request pass
  // without a question (admin_bypass_check; it gives its own notice).
  virtual bool admin_bypass(std::string_view title) = 0;
  // confirm mode: asks the person (confirm_operation). Ok when allowed;
  // otherwise the error reply confirm_operation chose (code and message).
  virtual Status confirm(std::string_view title, std::string_view kind_word, std::string_view summary,
                         std::string_view body) = 0;
};

struct ExecContext {
  ConsentGate* gate = nullptr;  // required
  std::string home_dir;  // the agent's home directory, absolute
  std::function<bool()> cancelled;                   // empty: never cancelled
  std::function<bool(size_t bytes)> reserve_more;    // empty: always granted
  std::function<void(const std::string& text)> notice;  // empty: activity_notice
  Clock* clock = nullptr;                               // null: system_clock()
};

// Runs the exec operation. The value is the result object
// {"exit_code":..,"stdout":..,"stderr":..,"duration_ms":..,"timed_out":..,
// "truncated":..}; an error carries the reply code (400, 403, 404, 500) and
// message. A command that fails or is killed is not an error.
//
// A text that carried a NUL is refused in every mode: in confirm mode before
// the question, otherwise a working directory as a failed stat (500 "stat
// <resolved path>: invalid argument") and a command or shell as a failed
// start (500 "failed to start command: fork/exec <shell path>: invalid
// argument"), with the notices of those failures.
Result<std::string> exec_run(const ExecParams& params, const ExecContext& context);

// The time limit: 60 s for 0 or less, at most 7,200 s.
int64_t exec_time_limit_ms(int64_t timeout_sec);

// The one-line form of a command for notices: white space runs become one
// space, the ends are trimmed, more than 200 characters are cut to 200 and
// "…" is appended.
std::string exec_summary(std::string_view command);

// The question shown before a command runs in confirm mode: the description
// (shell, working directory and the numbered command text in safe display
// form) and the one-line summary.
struct ExecConfirmText {
  std::string description;
  std::string summary;
};
ExecConfirmText exec_confirm_text(std::string_view shell, std::string_view cwd, std::string_view command);

// The result object of a finished command.
std::string exec_result_json(int64_t exit_code, std::string_view stdout_text, std::string_view stderr_text,
                             int64_t duration_ms, bool timed_out, bool truncated);

}  // namespace tolvex
