/*
 * Decides at start-up whether this process becomes the primary instance or passes its command line
 * to one already running. instance_check resolves the state file, derives the lock and socket
 * paths and tries the lock without waiting. A taken lock is kept in a SingleInstance for the
 * caller. Only a lock held elsewhere leads to hand_over, which builds, encodes and sends the live
 * request and turns the answer into printed text and an exit code.
 */
#include "instance/instance_check.h"

#include "diag/console.h"
#include "state/state_file.h"

namespace tolvex {

int hand_over(const std::vector<std::string>& args, const ArgumentRules& rules, const std::string& socket_path,
              Clock& clock, const SendTimes& times) {
  Result<LiveRequest> request = live_request_from_args(args, rules);
  if (!request.ok()) {
    const std::string& text = request.message();
    // An empty error message falls back to a generic line on stderr.
    console_write(2, (text.empty() ? std::string("参数无效，未修改运行中的 Tolvex") : text) + "\n");
    return kExitInvalidArguments;
  }
  // A start with nothing for the running agent to act on (for example -no-browser alone) only
  // reports that it is running and exits 0.
  if (!request->has_content()) {
    console_write(1, "Tolvex 已在运行\n");
    return 0;
  }
  // When encoding fails because the request would not decode on the other side, nothing is sent
  // and the invalid-answer code is printed as if the receiver had refused it.
  uint32_t answer = kAnswerInvalid;
  if (std::optional<SecretString> frame = encode_live_request(*request, rules.ids)) {
    Result<uint32_t> sent = send_live_request(socket_path, std::move(*frame), clock, times);
    if (!sent.ok()) {
      console_write(2, "Tolvex 已在运行，但暂时无法联系到主进程，请稍后再试\n");
      return kExitUndelivered;
    }
    answer = *sent;
  }
  const AnswerOutput out = answer_output(answer);
  console_write(out.stream, out.text);
  return out.exit_code;
}

bool instance_check(const std::vector<std::string>& args, const ArgumentRules& rules, InstanceInfo& info,
                    Clock& clock) {
  if (args.size() >= 2 && rules.link) info.link = rules.link(args[1]);
  info.roles = scan_roles(args);
  // A process whose roles and link status keep it out of the check goes on without taking a lock.
  if (!takes_part(info.roles, info.link.kind != LinkKind::kNotLink)) return false;
  Result<std::string> state = state_file_location(info.roles.state.value_or(std::string()));
  if (!state.ok()) return false;
  Result<InstancePaths> paths = instance_paths(*state, current_instance_env());
  if (!paths.ok()) return false;
  LockAttempt lock = try_instance_lock(paths->lock);
  if (lock.outcome == LockAttempt::Outcome::kTaken) {
    info.primary = std::make_unique<SingleInstance>(std::move(*paths), std::move(lock.fd));
    // Returns false even though the lock is held: this process goes on as the primary, and the
    // lock stays taken for as long as info.primary owns the descriptor.
    return false;
  }
  // A self-update child waits for no one: its old process still holds the
  // lock, and it runs without one.
  if (lock.outcome != LockAttempt::Outcome::kHeldElsewhere || info.roles.su_child) return false;
  info.exit_code = hand_over(args, rules, paths->socket, clock);
  return true;
}

}  // namespace tolvex
