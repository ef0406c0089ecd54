/*
 * Prepares the process, parses the command line, and then either renders an immediate exit or
 * hands the accepted options to start_up. The order in agent_main matters: descriptors and signals
 * come first, and the out-of-memory handler is installed only after the argument copy, so a failed
 * copy still comes back as nullopt.
 */
#include "app/main.h"

#include <string>
#include <variant>

#include "app/cmdline.h"
#include "app/oom.h"
#include "app/process.h"
#include "app/startup.h"
#include "diag/console.h"
#include "diag/title.h"
#include "sys/shell.h"

namespace tolvex {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitStartFailure = 2;

int render_cmdline_exit(const CmdlineExit& exit, const std::string& program) {
  // Help and version exit 0; a flag error prints its message followed by the usage text and exits
  // 2.
  switch (exit.kind) {
    case CmdlineExit::Kind::kHelp:
      console_write(2, usage_text(program));
      return kExitOk;
    case CmdlineExit::Kind::kFlagError:
      console_write(2, exit.message + usage_text(program));
      return kExitStartFailure;
    case CmdlineExit::Kind::kVersion:
      console_write(1, exit.message);
      return kExitOk;
    case CmdlineExit::Kind::kStartFailure:
      return report_start_failure(exit.message);
  }
  return kExitStartFailure;
}

}  // namespace

int report_start_failure(std::string_view reason) {
  console_write(2, start_failure_text(reason));
  log_line("启动失败: %.*s", int(reason.size()), reason.data());
  // The message-box hook does nothing on this platform.
  return kExitStartFailure;
}

int agent_main(int argc, char** argv) {
  prepare_descriptors_and_signals();
  title_init();
  std::optional<ArgumentCopy> args = copy_arguments(argc, argv);
  if (!args) {
    // A literal written straight to descriptor 2, since the copy has just failed for lack of
    // memory.
    static constexpr char kMessage[] = "启动失败: 无法读取命令行参数\n";
    fd_write_all(2, kMessage, sizeof kMessage - 1);
    return kExitStartFailure;
  }
  install_out_of_memory_handler();
  const EnvValues env = read_env_values();
  StartupShared shared;

  CmdlineResult parsed = parse_command_line(args->args(), env);
  if (const auto* exit = std::get_if<CmdlineExit>(&parsed)) return render_cmdline_exit(*exit, args->program());
  return start_up(shared, std::get<StartOptions>(parsed), *args);
}

}  // namespace tolvex
