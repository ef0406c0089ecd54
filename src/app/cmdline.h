// The command line: the flag parser with its usage text, the checks that
// refuse invalid combinations before anything is touched, and the argument
// vector with which a self-update re-launches the program.
//
// Pure functions over copies of the arguments and the two environment
// values; nothing here writes to the console (the entry point renders a
// CmdlineExit). Main thread, before any other thread exists — but nothing
// here depends on that.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/wipe.h"

namespace tolvex {

inline constexpr std::string_view kDefaultMode = "full";

// The copies of TOLVEX_AGENT_KEY and TOLVEX_CODE taken at start (absent when
// the variable is not set).
struct EnvValues {
  std::optional<SecretString> key;
  std::optional<SecretString> code;
};

struct StartOptions {
  bool auto_flag = false;  // -auto
  SecretString bind;
  SecretString code;
  SecretString key;
  std::string mode{kDefaultMode};
  std::string name;
  bool no_browser = false;
  std::string server;
  std::string state;
  std::string su_ack;
  bool su_child = false;
  std::string su_old;
  bool unattended = false;
  bool version = false;
  bool y = false;

  // Where the key and code came from: true while they are still the
  // environment copies (a -key or -code flag, even with the same text,
  // clears it).
  bool key_from_env = false;
  bool code_from_env = false;
  // -mode was given, even with the value "full".
  bool mode_given = false;

  // The code of a valid tolvex:// link given as argument 1, else empty.
  SecretString link_code;

  bool auto_consent() const { return y || auto_flag || unattended; }
  bool mode_fixed() const { return mode_given || auto_consent(); }
};

// How the command line ends the program instead of handing over to start-up.
struct CmdlineExit {
  enum class Kind {
    kHelp,          // usage text on standard error, exit 0
    kFlagError,     // message, then usage text, on standard error; exit 2
    kVersion,       // version line on standard output, exit 0
    kStartFailure,  // start-failure text with message as reason; exit 2
  };
  Kind kind;
  std::string message;
};

using CmdlineResult = std::variant<StartOptions, CmdlineExit>;

// Flag parsing alone. args[0] is the program path; parsing stops at the
// first argument that is not a flag.
CmdlineResult parse_flags(const std::vector<std::string>& args, const EnvValues& env);

// The checks after parsing, in their order (the first refusal wins); sets
// options.link_code from argument 1.
std::optional<CmdlineExit> check_start_options(StartOptions& options,
                                               const std::vector<std::string>& args);

// parse_flags, then check_start_options.
CmdlineResult parse_command_line(const std::vector<std::string>& args, const EnvValues& env);

// "Usage of <program>:\n" and every listed flag with its help text.
std::string usage_text(std::string_view program);

// "启动失败: <reason>\n" followed by the one-line usage summary.
std::string start_failure_text(std::string_view reason);

// A boolean flag's inline value ("1", "t", "true", ...); nullopt when it is
// none of the spellings.
std::optional<bool> parse_bool_flag_value(std::string_view value);

// The refusal text of an unknown permission mode (also used by agent creation).
std::string unknown_mode_text(std::string_view mode);

// Strings for execve: owned copies, wiped when destroyed (an environment
// carries the device key), with a null-terminated pointer array.
class ExecStrings {
 public:
  ExecStrings() = default;
  ExecStrings(const ExecStrings&) = delete;
  ExecStrings& operator=(const ExecStrings&) = delete;
  ExecStrings(ExecStrings&&) = default;
  ExecStrings& operator=(ExecStrings&&) = default;
  ~ExecStrings();

  void push(std::string_view item);
  const std::vector<std::string>& items() const { return items_; }
  // Valid until the next push; ends with a null entry.
  char* const* pointers();

 private:
  std::vector<std::string> items_;
  std::vector<char*> pointers_;
};

// The argument vector of a re-launched program: the program path, -server,
// -mode, -name and -state with values (each when non-empty), -y under auto
// consent, -no-browser, then -su-child, then -su-old and -su-ack with values
// (when non-empty).
ExecStrings relaunch_arguments(std::string_view program, const StartOptions& options);

// The re-launched program's environment: env (null-terminated, like environ)
// without TOLVEX_AGENT_KEY, TOLVEX_CODE and TOLVEX_SERVER, plus
// TOLVEX_AGENT_KEY=key.
ExecStrings relaunch_environment(const char* const* env, std::string_view key);

}  // namespace tolvex
