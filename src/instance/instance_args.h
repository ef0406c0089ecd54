// A second start's command line as the single-instance check reads it: the
// role scan that decides whether this process takes part at all (and where
// its state file is), the live request built from the arguments, and the
// answer codes of the running agent with what the sender prints.
//
// The link and boolean spellings belong to the command line, which sits
// above this module: the caller hands them in. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "instance/live_request.h"

namespace tolvex {

enum class LinkKind { kNotLink, kInvalid, kValid };

struct LinkParse {
  LinkKind kind = LinkKind::kNotLink;
  SecretString code;  // nine digits when kValid
};

struct ArgumentRules {
  IdRules ids;
  std::function<LinkParse(std::string_view)> link;
  std::function<std::optional<bool>(std::string_view)> boolean;
};

struct RoleScan {
  bool su_child = false;
  bool show = false;
  bool web = false;
  bool autostart = false;
  bool other_flags = false;
  bool helper_role = false;  // a service, helper, version or help flag
  int positional = 0;
  std::optional<std::string> state;  // the -state value
};

RoleScan scan_roles(const std::vector<std::string>& args);

// Whether this process takes part in the single-instance check: no
// positional argument or only a link in argument 1, and no helper role;
// a self-update child always does.
bool takes_part(const RoleScan& scan, bool arg1_is_link);

// The live request of args (args[0] is the program); the error message is
// the text the sender prints.
Result<LiveRequest> live_request_from_args(const std::vector<std::string>& args,
                                           const ArgumentRules& rules);

// Answer codes of the running agent.
enum LiveAnswer : uint32_t {
  kAnswerUpdated = 257,
  kAnswerRunning = 258,
  kAnswerBusy = 259,
  kAnswerInvalid = 260,
  kAnswerService = 261,
  kAnswerFailed = 262,
  kAnswerTooOld = 263,
  kAnswerNoPage = 264,
};

struct AnswerOutput {
  std::string_view text;
  int stream = 1;  // 1 standard output, 2 standard error
  int exit_code = 0;
};

AnswerOutput answer_output(uint32_t code);

}  // namespace tolvex
