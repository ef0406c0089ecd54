#include "app/main.h"

#include <string>
#include <variant>

#include "app/cmdline.h"
#include "app/oom.h"
#include "app/process.h"
#include "diag/console.h"
#include "ops/shell.h"

namespace tolvex {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitStartFailure = 2;

int render_cmdline_exit(const CmdlineExit& exit, const std::string& program) {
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

const char* key_source(const StartOptions& options) {
  if (options.key.empty()) return "none";
  return options.key_from_env ? "environment" : "-key";
}

// Temporary stub: stands in for the start-up sequence and run loop until
// they exist. It says so, names what it was handed (never a secret) and ends
// with status 1.
int run_start_up(const StartupShared& /*shared*/, const StartOptions& options, const ArgumentCopy& /*args*/) {
  console_printf(2,
                 "tolvex-agent: Temporary stub: the command line was accepted, but the start-up sequence "
                 "is not built yet; nothing was done.\n"
                 "  link code: %s\n  auto consent: %s\n  mode: %s (fixed: %s)\n  key: %s\n",
                 options.link_code.empty() ? "no" : "yes", options.auto_consent() ? "on" : "off",
                 quoted_form(options.mode).c_str(), options.mode_fixed() ? "yes" : "no", key_source(options));
  return kExitError;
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
  // The console-title start hook goes here once the title module exists.
  std::optional<ArgumentCopy> args = copy_arguments(argc, argv);
  if (!args) {
    static constexpr char kMessage[] = "启动失败: 无法读取命令行参数\n";
    fd_write_all(2, kMessage, sizeof kMessage - 1);
    return kExitStartFailure;
  }
  install_out_of_memory_handler();
  const EnvValues env = read_env_values();
  StartupShared shared;

  CmdlineResult parsed = parse_command_line(args->args(), env);
  if (const auto* exit = std::get_if<CmdlineExit>(&parsed)) return render_cmdline_exit(*exit, args->program());
  return run_start_up(shared, std::get<StartOptions>(parsed), *args);
}

}  // namespace tolvex
