#include "app/connection_decision.h"

namespace tolvex {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A self-update child that the server refuses in its first 30 s, before any
// hello succeeded, may be meeting a server that has not yet learnt of the
// new version: it keeps trying instead of giving its key up.
bool child_keeps_trying(const DecisionInputs& in) {
  return in.self_update_child && !in.hello_succeeded_once && in.before_child_deadline &&
         contains(in.reason, kDeviceRefusedMark);
}

}  // namespace

Decision decide_after_pass(const DecisionInputs& in) {
  if (in.stop_requested || in.uninstalling) return Decision::kEnd;
  if (in.moved) return Decision::kEnd;
  if (in.handover_in_progress) return Decision::kHandoverWait;
  if (in.update_handed_over || in.reconnect_requested) return Decision::kReconnectNow;
  if (!in.pass.key_problem) return Decision::kReconnectLater;
  if (child_keeps_trying(in)) return Decision::kReconnectLater;
  return Decision::kGiveUp;
}

GiveUp decide_give_up(const GiveUpInputs& in) {
  if (!in.pass.deleted) {
    const bool stored_key_refused =
        in.pass.connection_failure && in.key_from_state && contains(in.reason, kKeyWrongMark);
    return stored_key_refused ? GiveUp::kStoredKeyRefused : GiveUp::kFail;
  }
  if (in.key_from_state) return GiveUp::kDeletedStoredKey;
  return in.file_holds_other_key ? GiveUp::kDeletedKeepState : GiveUp::kDeletedResetOnly;
}

}  // namespace tolvex
