// The permission gate and the consent queue of one agent.
//
// Consent owns the permission mode in force, the "本次协助都允许"
// escalation, the prompt slot through which requests ask the person at the
// computer (one question on screen at a time, each on its own prompt
// thread), the standing grants that a mode change or a disconnect revokes,
// and the ring of the last four session events.
//
// Locks, in the order they may be nested: the consent lock (prompt slot),
// then the escalation lock (mode and escalation). The grant lock is never
// held together with the consent lock; the event lock is a leaf. No lock is
// held while a hook, a lifecycle event, the presenter or the notice function
// runs, except the two escalation notices (under the announcement lock,
// taken before any other, so that the end of an escalation is never reported
// before its start).
//
// Lifetime: created with Consent::create and shared. A prompt thread keeps
// the object alive until its question is off the screen, so an asking
// request may give up on a question without waiting for it.
//
// Threads: every public method is safe from any thread. consent_ask and the
// operations that use it block the calling request thread for at most about
// 62 seconds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "consent/consent_gauge.h"
#include "consent/console_confirm.h"
#include "consent/modes.h"
#include "rpc/lifecycle.h"

namespace tolvex {

class RequestContext;
struct Reply;

inline constexpr int64_t kConsentDeadlineMs = 60'000;
inline constexpr int64_t kConsentWaitSliceMs = 100;
inline constexpr int64_t kConsentStopGraceMs = 2'000;
inline constexpr int64_t kConsentStopSliceMs = 20;
// An escalation idle for longer than this ends at the next remote call.
inline constexpr int64_t kEscalationIdleLimitMs = 1'799'999;
inline constexpr int64_t kMouseGrantLifetimeMs = 300'000;
inline constexpr int64_t kBypassNoticeWindowMs = 60'000;
inline constexpr int64_t kMouseNoticeIntervalMs = 30'000;
inline constexpr size_t kConfirmBodyMaxChars = 12'000;
inline constexpr size_t kSessionEventRingSize = 4;
inline constexpr size_t kPromptThreadStackBytes = size_t{1} << 20;

inline constexpr char kReadonlyRefusal[] =
    "this device is in read-only mode: only reading files, listing directories and screenshots "
    "are allowed";
inline constexpr char kInputPausedRefusal[] =
    "input: paused while a window on this device is waiting for the person at it to answer it; "
    "remote mouse and keyboard control resumes when that window is closed";

// What a host window would show for a settings change (kind 0: technician,
// item, current value, new value, effect) or for keeping the device (kind
// 1: technician and explanation in `effect`). A question with a detail never
// offers "allow everything for this assistance".
struct ConsentDetail {
  std::string technician;
  std::string item;
  std::string current_value;
  std::string new_value;
  std::string effect;
  int kind = 0;
};

struct ConsentQuestion {
  std::string_view title;
  std::string_view summary;
  std::string_view body;  // remote parts already in safe display form
  const ConsentDetail* detail = nullptr;
};

// What an operation's gate shows, and the notice it gives when the person
// refuses (empty: none).
struct GateQuestion {
  std::string_view title;
  std::string_view kind_word;  // "command", "file write", ...
  std::string_view summary;
  std::string_view body;
  std::string_view refusal_notice;
};

struct SessionEvent {
  std::string type;
  std::string from;
  std::string to;
};

// Shows one question and returns the answer; runs on the prompt thread.
using ConsentPresenter = std::function<ConfirmAnswer(const ConfirmQuestion&, const PromptPoll&)>;
// A host window for questions that carry a detail (none on Linux).
using HostPresenter =
    std::function<ConfirmAnswer(const ConsentDetail&, int64_t time_limit_ms, const PromptPoll&)>;

// What later features and the agent plug in. Every hook may be empty, which
// means there is nothing of that kind. Installed before any thread uses the
// object. Only title_prompt and the presenters run on prompt threads, which
// may outlive the agent record: they must not reach into it.
struct ConsentHooks {
  // Stores a changed mode in the state file when this device's stored key is
  // in use; the error's message is the system's text.
  std::function<Status(PermissionMode mode)> persist_mode;
  // Whether a verified administrator may skip questions on this connection.
  // Empty: never.
  std::function<bool()> bypass_allowed;
  // A session event was added, or the settings changed: the session-event
  // notifier should report.
  std::function<void()> wake_session_events;
  // The console title's count of questions on screen: true up, false down.
  std::function<void(bool begin)> title_prompt;
  // A desktop notification; none on Linux.
  std::function<void(std::string_view title, std::string_view text)> desktop_notify;
};

struct ConsentOptions {
  PermissionMode initial_mode = PermissionMode::kFull;
  Clock* clock = nullptr;                               // system_clock() when null
  PromptGauge* gauge = nullptr;                         // local_prompt_gauge() when null
  ConsentPresenter presenter;                           // console_confirm when empty
  std::function<bool()> terminal_unavailable;           // terminal_input_unavailable when empty
  HostPresenter host_presenter;                         // none on Linux
  std::function<void(const std::string& text)> notice;  // activity_notice when empty
  // Starts fn on a detached thread; false when no thread could be started.
  // A detached thread with a 1 MiB stack when empty.
  std::function<bool(std::function<void()> fn)> start_thread;
  std::string state_path;  // named in the notice when a mode cannot be stored
  std::string run_as;      // the platform's run-as text; empty on Linux
  ConsentHooks hooks;
  // Where a stricter mode, the end of an escalation, an input pause and
  // revoked grants reach the features; held weakly, since a question's
  // thread may keep this object longer than the agent. None when empty.
  std::weak_ptr<Lifecycle> lifecycle;
};

class Consent : public std::enable_shared_from_this<Consent> {
  struct Private {};

 public:
  static std::shared_ptr<Consent> create(ConsentOptions options);
  Consent(Private, ConsentOptions options);
  Consent(const Consent&) = delete;
  Consent& operator=(const Consent&) = delete;

  // --- Mode and escalation -------------------------------------------------

  // While a starting escalation is being announced this is still the saved
  // mode: a request arriving then is queued behind the question that
  // started it and goes through only once the person has been told.
  PermissionMode permission_mode() const TVX_EXCLUDES(escalation_lock_);
  // The saved mode while escalated, else the mode in force.
  PermissionMode base_mode() const TVX_EXCLUDES(escalation_lock_);
  bool escalation_active() const TVX_EXCLUDES(escalation_lock_);
  // At every dispatched remote call except "sys.stats" and "sys.nics": ends
  // an escalation idle for 30 minutes, else refreshes it.
  void escalation_touch() TVX_EXCLUDES(escalation_lock_);
  // Ends the escalation without a notice, restoring the saved mode, and
  // returns that mode (nullopt when none was active).
  std::optional<PermissionMode> escalation_take() TVX_EXCLUDES(escalation_lock_);
  // What follows the end of an escalation: terminals ended, grants revoked,
  // the notice, the notifier woken. Nothing when saved is nullopt.
  void escalation_ended(std::optional<PermissionMode> saved, std::string_view reason);
  // The connection ended: grants revoked, escalation taken and ended, and
  // the connection count advanced, so that an "a" answered to a question of
  // the ended connection no longer starts an escalation.
  void connection_ended();

  // Replaces the mode in force (ending any escalation silently); a change
  // ends terminals, jobs and transfers and stores the mode. False for an
  // unknown name. Does not revoke grants.
  bool mode_set(std::string_view name);
  // The local "改成只看" button.
  bool mode_restrict_by_user();

  // --- Questions -----------------------------------------------------------

  // Asks the person; true when allowed. stop (when given) receives why a
  // refused question stopped: withdrawn, timed out, or none.
  bool consent_ask(const RequestContext& request, const ConsentQuestion& question,
                   PromptStop* stop = nullptr);
  // The status word of a refusal for callers that gave a stop out:
  // "timeout", "declined" or "unavailable".
  std::string_view refusal_word(PromptStop stop) const;
  // The confirm-mode gate of one operation: ok when allowed, else the error
  // reply (400 body too long, 403 refused).
  Status confirm_operation(const RequestContext& request, std::string_view title,
                           std::string_view kind_word, std::string_view summary,
                           std::string_view body);
  bool confirm_operation(const RequestContext& request, std::string_view title,
                         std::string_view kind_word, std::string_view summary,
                         std::string_view body, Reply& reply);
  // Whether a verified administrator lets this request skip the question;
  // gives the bypass notice (throttled: once a minute).
  bool admin_bypass_check(const RequestContext& request, std::string_view title, bool throttled)
      TVX_EXCLUDES(grant_lock_);
  void admin_notice(std::string_view text);
  // The whole gate of a state-changing operation: readonly refuses, confirm
  // bypasses or asks (giving the refusal notice), full proceeds.
  Status operation_gate(const RequestContext& request, const GateQuestion& question);
  bool operation_gate(const RequestContext& request, const GateQuestion& question, Reply& reply);
  // Whether a question is on screen (or waiting for its acknowledgement).
  bool prompt_busy() const TVX_EXCLUDES(consent_lock_);
  // Waits at most timeout_ms for the question slot to be free; true when it
  // is. Woken by the slot's release, not by polling.
  bool wait_prompt_free(int64_t timeout_ms) TVX_EXCLUDES(consent_lock_);

  // --- Grants and input ----------------------------------------------------

  void grants_revoke() TVX_EXCLUDES(grant_lock_);
  uint64_t grant_generation() const TVX_EXCLUDES(grant_lock_);
  // The lock that later features use for their own grant records.
  Mutex& grant_lock() { return grant_lock_; }
  // grant_generation for a caller that holds grant_lock() already.
  uint64_t grant_generation_locked() const;
  bool mouse_grant_valid(uint64_t captured_generation) const TVX_EXCLUDES(grant_lock_);
  void mouse_grant_record(uint64_t captured_generation) TVX_EXCLUDES(grant_lock_);
  // "[鼠标] 远程正在控制鼠标", at most once per 30 seconds.
  void mouse_control_notice() TVX_EXCLUDES(grant_lock_);
  // While a local question is on screen: true, with the 423 reply written
  // (and held input released once per episode).
  bool input_paused(Reply& reply) TVX_EXCLUDES(grant_lock_);

  // --- Session events ------------------------------------------------------

  void add_session_event(std::string_view type, std::string_view from, std::string_view to)
      TVX_EXCLUDES(event_lock_);
  // The queued events, oldest first; the ring is left empty.
  std::vector<SessionEvent> take_session_events() TVX_EXCLUDES(event_lock_);

 private:
  struct Prompt;
  struct Escalation {
    std::optional<PermissionMode> saved;
    int64_t last_operation_ms = 0;
    bool announcing = false;  // begun, its notice not yet written
  };
  struct MouseGrant {
    bool granted = false;
    uint64_t generation = 0;
    int64_t recorded_ms = 0;
  };

  int64_t now() const { return clock_.monotonic_ms(); }
  void notice(const std::string& text) const;
  void wait_ms(MutexLock& lock, int64_t ms) TVX_REQUIRES(consent_lock_);
  bool wait_for_slot(MutexLock& lock, const RequestContext& request, int64_t deadline,
                     PromptStop* stop) TVX_REQUIRES(consent_lock_);
  void wait_for_prompt(MutexLock& lock, Prompt& prompt) TVX_REQUIRES(consent_lock_);
  PromptStop evaluate_stop(Prompt& prompt) const TVX_REQUIRES(consent_lock_);
  PromptStop poll(Prompt& prompt) TVX_EXCLUDES(consent_lock_);
  std::shared_ptr<Prompt> new_prompt(const RequestContext& request, const ConsentQuestion& question,
                                     int64_t deadline) const;
  void run_prompt(const std::shared_ptr<Prompt>& prompt) TVX_EXCLUDES(consent_lock_);
  void release_slot(const std::shared_ptr<Prompt>& prompt) TVX_REQUIRES(consent_lock_);
  // Starting an escalation for the request that answered "a" while its
  // question still holds the prompt slot: nothing when the request was
  // withdrawn or its connection ended (connection count no longer `asked_on`)
  // while it was asked; else the state change, the notice and the session
  // event, all before the slot is freed.
  void escalation_begin_and_announce(const RequestContext& request, uint64_t asked_on)
      TVX_EXCLUDES(consent_lock_, escalation_lock_, announce_lock_);
  bool escalation_begin(uint64_t asked_on) TVX_REQUIRES(announce_lock_)
      TVX_EXCLUDES(escalation_lock_);
  uint64_t connections_ended() const TVX_EXCLUDES(escalation_lock_);
  // Steps of a mode change after the lookup; returns the mode replaced.
  PermissionMode apply_mode(PermissionMode mode) TVX_EXCLUDES(escalation_lock_);
  void end_remote_work(std::string_view reason);
  std::string refusal_text() const;

  // Constant after construction.
  Clock& clock_;
  PromptGauge& gauge_;
  const ConsentPresenter presenter_;
  const std::function<bool()> terminal_unavailable_;
  const HostPresenter host_presenter_;
  const std::function<void(const std::string&)> notice_;
  const std::function<bool(std::function<void()>)> start_thread_;
  const std::string state_path_;
  const std::string run_as_;
  const ConsentHooks hooks_;
  const std::weak_ptr<Lifecycle> lifecycle_;

  // The consent lock: the prompt slot. Prompt records are guarded by it too.
  mutable Mutex consent_lock_;
  std::condition_variable slot_changed_;
  bool slot_busy_ TVX_GUARDED_BY(consent_lock_) = false;
  std::shared_ptr<Prompt> current_ TVX_GUARDED_BY(consent_lock_);

  // The announcement lock: held around the notices of an escalation's start
  // and end, and across the start itself.
  mutable Mutex announce_lock_;

  // The escalation lock: the mode in force, the escalation and the count of
  // ended connections.
  mutable Mutex escalation_lock_ TVX_ACQUIRED_AFTER(consent_lock_, announce_lock_);
  PermissionMode mode_ TVX_GUARDED_BY(escalation_lock_);
  Escalation escalation_ TVX_GUARDED_BY(escalation_lock_);
  uint64_t connections_ended_ TVX_GUARDED_BY(escalation_lock_) = 0;

  // The grant lock.
  mutable Mutex grant_lock_;
  uint64_t grant_generation_ TVX_GUARDED_BY(grant_lock_) = 0;
  MouseGrant mouse_grant_ TVX_GUARDED_BY(grant_lock_);
  std::optional<int64_t> last_bypass_notice_ms_ TVX_GUARDED_BY(grant_lock_);
  std::optional<int64_t> last_mouse_notice_ms_ TVX_GUARDED_BY(grant_lock_);
  uint16_t last_paused_episode_ TVX_GUARDED_BY(grant_lock_) = 0;

  // The event lock: the last four session events.
  mutable Mutex event_lock_;
  std::deque<SessionEvent> session_events_ TVX_GUARDED_BY(event_lock_);
};

}  // namespace tolvex
