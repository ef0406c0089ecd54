// Standing grants (the generation counter and the mouse grant), the
// administrator bypass with its notices, and the pause of remote input while
// a local question is on screen.
#include <string>

#include "base/format.h"
#include "consent/consent.h"
#include "rpc/request.h"

namespace tolvex {

namespace {

constexpr char kNotificationTitle[] = "Tolvex 远程协助";
constexpr size_t kNotificationTextMax = 255;  // a 256-byte area with its terminator

// Cut to at most max bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

void Consent::grants_revoke() {
  {
    MutexLock lock(grant_lock_);
    ++grant_generation_;
    mouse_grant_ = MouseGrant{};
  }
  if (auto lifecycle = lifecycle_.lock()) lifecycle->grants_revoked();
}

uint64_t Consent::grant_generation() const {
  MutexLock lock(grant_lock_);
  return grant_generation_;
}

uint64_t Consent::grant_generation_locked() const {
  grant_lock_.assert_held();
  return grant_generation_;
}

bool Consent::mouse_grant_valid(uint64_t captured_generation) const {
  MutexLock lock(grant_lock_);
  return mouse_grant_.granted && mouse_grant_.generation == grant_generation_ &&
         captured_generation == grant_generation_ &&
         now() - mouse_grant_.recorded_ms < kMouseGrantLifetimeMs;
}

// A grant asked for under a generation that has since been revoked is not
// recorded: the revocation happened while the person was being asked.
void Consent::mouse_grant_record(uint64_t captured_generation) {
  MutexLock lock(grant_lock_);
  if (captured_generation != grant_generation_) return;
  mouse_grant_ = MouseGrant{true, captured_generation, now()};
}

void Consent::mouse_control_notice() {
  bool due;
  {
    MutexLock lock(grant_lock_);
    const int64_t t = now();
    due = !last_mouse_notice_ms_ || t - *last_mouse_notice_ms_ > kMouseNoticeIntervalMs;
    if (due) last_mouse_notice_ms_ = t;
  }
  if (due) notice("[鼠标] 远程正在控制鼠标");
}

bool Consent::input_paused(Reply& reply) {
  const uint16_t episode = gauge_.episode();
  if (episode == 0) return false;
  bool new_episode;
  {
    MutexLock lock(grant_lock_);
    new_episode = episode != last_paused_episode_;
    last_paused_episode_ = episode;
  }
  if (new_episode) {
    if (auto lifecycle = lifecycle_.lock()) lifecycle->end_remote_work("这台电脑上有窗口在等你自己回答", kRemoteHeldInput);
    notice("[鼠标] 这台电脑上有窗口在等你自己回答：远程的鼠标键盘先暂停，窗口关掉后恢复");
  }
  reply.set_error(423, kInputPausedRefusal);
  return true;
}

// The throttled form (remote input, many calls a second) gives one notice
// per 60-second window; the window restarts at the first bypass after it.
bool Consent::admin_bypass_check(const RequestContext& request, std::string_view title,
                                 bool throttled) {
  if (!request.admin_verified()) return false;
  if (!hooks_.bypass_allowed || !hooks_.bypass_allowed()) return false;
  const std::string text = title.empty() ? std::string("远程操作") : std::string(title);
  bool new_window;
  {
    MutexLock lock(grant_lock_);
    const int64_t t = now();
    new_window = !last_bypass_notice_ms_ || t - *last_bypass_notice_ms_ >= kBypassNoticeWindowMs;
    if (new_window) last_bypass_notice_ms_ = t;
  }
  if (!throttled || new_window) {
    notice(string_printf("[超级管理员免确认] 已跳过本机逐条确认弹窗：%s", text.c_str()));
  }
  if (new_window && hooks_.desktop_notify) {
    hooks_.desktop_notify(kNotificationTitle,
                          cut_utf8(string_printf("超级管理员已免确认执行「%s」", text.c_str()),
                                   kNotificationTextMax));
  }
  return true;
}

void Consent::admin_notice(std::string_view text) {
  notice("[超级管理员免确认] " + std::string(text));
  if (hooks_.desktop_notify) hooks_.desktop_notify(kNotificationTitle, text);
}

}  // namespace tolvex
