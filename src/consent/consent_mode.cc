// The mode in force, the "本次协助都允许" escalation and the session events
// that report their changes.
#include <utility>

#include "base/format.h"
#include "consent/consent.h"
#include "rpc/request.h"

namespace tolvex {

namespace {

constexpr char kModeChangedReason[] = "权限模式变了";
constexpr char kEscalationOverReason[] = "「本次协助都允许」结束，权限恢复";

}  // namespace

PermissionMode Consent::permission_mode() const {
  MutexLock lock(escalation_lock_);
  return escalation_.announcing ? escalation_.saved.value_or(mode_) : mode_;
}

PermissionMode Consent::base_mode() const {
  MutexLock lock(escalation_lock_);
  return escalation_.saved.value_or(mode_);
}

bool Consent::escalation_active() const {
  MutexLock lock(escalation_lock_);
  return escalation_.saved.has_value();
}

uint64_t Consent::connections_ended() const {
  MutexLock lock(escalation_lock_);
  return connections_ended_;
}

// Only a question answered "a" in confirm mode escalates; in any other mode
// the answer allows that one operation and nothing else. Neither does an "a"
// to a question whose connection has ended: the disconnect that should end
// the escalation has already run and would leave it to the next connection.
bool Consent::escalation_begin(uint64_t asked_on) {
  MutexLock lock(escalation_lock_);
  if (connections_ended_ != asked_on) return false;
  if (mode_ != PermissionMode::kConfirm || escalation_.saved) return false;
  escalation_.saved = PermissionMode::kConfirm;
  escalation_.last_operation_ms = now();
  escalation_.announcing = true;
  mode_ = PermissionMode::kFull;
  return true;
}

void Consent::escalation_begin_and_announce(const RequestContext& request, uint64_t asked_on) {
  if (request.cancelled()) return;
  MutexLock announcing(announce_lock_);
  if (!escalation_begin(asked_on)) return;
  notice(
      "客户在本机点了「本次协助都允许」：这次协助剩下的操作不再逐条询问（权限临时是「直接操作」，"
      "这次协助结束或 30 分钟没有远程操作后恢复为「操作前询问」）");
  add_session_event("mode_escalated_by_user", mode_name(PermissionMode::kConfirm),
                    mode_name(PermissionMode::kFull));
  MutexLock lock(escalation_lock_);
  escalation_.announcing = false;
}

// There is no timer: an idle escalation is noticed at the next remote call,
// which then runs under the restored mode.
void Consent::escalation_touch() {
  std::optional<PermissionMode> ended;
  {
    MutexLock lock(escalation_lock_);
    if (!escalation_.saved) return;
    const int64_t t = now();
    if (t - escalation_.last_operation_ms > kEscalationIdleLimitMs) {
      ended = std::exchange(escalation_, Escalation{}).saved;
      mode_ = *ended;
    } else {
      escalation_.last_operation_ms = t;
    }
  }
  if (ended) escalation_ended(ended, "30 分钟没有远程操作");
}

std::optional<PermissionMode> Consent::escalation_take() {
  MutexLock lock(escalation_lock_);
  std::optional<PermissionMode> saved = std::exchange(escalation_, Escalation{}).saved;
  if (saved) mode_ = *saved;
  return saved;
}

void Consent::escalation_ended(std::optional<PermissionMode> saved, std::string_view reason) {
  if (!saved) return;
  if (auto lifecycle = lifecycle_.lock()) lifecycle->end_remote_work(kEscalationOverReason, kRemoteTerminals);
  grants_revoke();
  MutexLock announcing(announce_lock_);
  notice(string_printf("「本次协助都允许」结束（%s）：权限恢复为「%s」，之后的操作照旧先问",
                        std::string(reason).c_str(), std::string(mode_label(*saved)).c_str()));
  if (hooks_.wake_session_events) hooks_.wake_session_events();
}

void Consent::connection_ended() {
  grants_revoke();
  std::optional<PermissionMode> saved;
  {
    // Counted in the same step as the take, so an escalation either began
    // before it (and is taken here) or finds the count changed.
    MutexLock lock(escalation_lock_);
    ++connections_ended_;
    saved = std::exchange(escalation_, Escalation{}).saved;
    if (saved) mode_ = *saved;
  }
  escalation_ended(saved, "这次连接结束了");
}

bool Consent::mode_set(std::string_view name) {
  const std::optional<PermissionMode> mode = find_mode(name);
  if (!mode) return false;
  apply_mode(*mode);
  return true;
}

PermissionMode Consent::apply_mode(PermissionMode mode) {
  PermissionMode old;
  {
    MutexLock lock(escalation_lock_);
    escalation_ = Escalation{};
    old = std::exchange(mode_, mode);
  }
  if (old == mode) return old;
  end_remote_work(kModeChangedReason);
  if (hooks_.persist_mode) {
    const Status stored = hooks_.persist_mode(mode);
    if (!stored.ok()) {
      notice(string_printf("注意：没能把权限存进状态文件 %s（重启后会按上次存的来）: %s",
                            state_path_.c_str(), stored.message().c_str()));
    }
  }
  return old;
}

void Consent::end_remote_work(std::string_view reason) {
  if (auto lifecycle = lifecycle_.lock()) lifecycle->end_remote_work(reason, kRemoteTerminals | kRemoteJobs | kRemoteTransfers);
}

bool Consent::mode_restrict_by_user() {
  const PermissionMode old = apply_mode(PermissionMode::kReadonly);
  if (old == PermissionMode::kReadonly) return true;
  grants_revoke();
  notice("客户在本机点了「改成只看」：对方现在只能看屏幕和文件，不能执行命令、改动任何东西");
  add_session_event("mode_restricted_by_user", mode_name(old),
                    mode_name(PermissionMode::kReadonly));
  return true;
}

void Consent::add_session_event(std::string_view type, std::string_view from, std::string_view to) {
  {
    MutexLock lock(event_lock_);
    session_events_.push_back(SessionEvent{std::string(type), std::string(from), std::string(to)});
    while (session_events_.size() > kSessionEventRingSize) session_events_.pop_front();
  }
  if (hooks_.wake_session_events) hooks_.wake_session_events();
}

std::vector<SessionEvent> Consent::take_session_events() {
  MutexLock lock(event_lock_);
  std::vector<SessionEvent> events(std::make_move_iterator(session_events_.begin()),
                                   std::make_move_iterator(session_events_.end()));
  session_events_.clear();
  return events;
}

}  // namespace tolvex
