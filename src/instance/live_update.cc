#include "instance/live_update.h"

#include "diag/console.h"
#include "instance/instance_args.h"

namespace tolvex {

void PendingLiveRequest::put(PendingRequest request) {
  MutexLock lock(mu_);
  request_ = std::move(request);  // SecretString wipes what it replaces
}

std::optional<PendingRequest> PendingLiveRequest::take() {
  MutexLock lock(mu_);
  // Moving out of the optional leaves it engaged with a moved-from record, so the reset is needed
  // for pending() to report false afterwards.
  std::optional<PendingRequest> out = std::move(request_);
  request_.reset();
  return out;
}

bool PendingLiveRequest::pending() {
  MutexLock lock(mu_);
  return request_.has_value();
}

void PendingLiveRequest::wipe() {
  MutexLock lock(mu_);
  request_.reset();
}

uint32_t live_update(const LiveRequest& r, LiveUpdateHost& host, PendingLiveRequest& pending) {
  if (!host.ready()) return kAnswerFailed;
  // A key cannot come with a code, and a bind cannot come with either.
  if ((r.key && r.code) || (r.bind && (r.key || r.code))) return kAnswerInvalid;
  if (!r.has_content()) return kAnswerRunning;
  // A code is taken only when no connection pass is running and the pairing flow is waiting for
  // one.
  if (r.code && (host.in_connection_pass() || !host.pairing_waits_for_code())) {
    log_line("命令行热更新 -code 被拒绝：当前处于在线协助或非等待配对状态");
    return kAnswerBusy;
  }
  const bool new_key = r.key || r.bind;
  if (new_key && !host.in_connection_pass() && !host.pairing_exists()) {
    log_line("命令行热更新 -key/-bind 被拒绝：主实例尚在初始化配对流程");
    return kAnswerBusy;
  }

  bool changed = false;
  if (r.name) {
    Result<std::string> named = host.change_name(*r.name);
    if (!named.ok()) {
      log_line("命令行热更新 -name 失败：%s", named.message().c_str());
      return kAnswerFailed;
    }
    log_line("命令行热更新 -name：设备名=%s", named->c_str());
    changed = true;
  }
  if (r.mode) {
    // A refused mode returns at once, and a name set just above stays changed.
    if (!host.change_mode(*r.mode)) return kAnswerInvalid;
    log_line("命令行热更新 -mode：权限模式=%s", r.mode->c_str());
    changed = true;
  }
  if (r.code) {
    if (!host.submit_code(*r.code, r.code_from_link, r.auto_consent)) return kAnswerBusy;
    log_line("命令行热更新 -code：已提交协助码（自动同意=%d）", r.auto_consent ? 1 : 0);
    changed = true;
  }
  if (new_key) {
    PendingRequest p;
    p.has_key = r.key.has_value();
    if (r.key) p.key = *r.key;
    p.has_bind = r.bind.has_value();
    if (r.bind) p.bind = *r.bind;
    p.unattended = r.unattended;
    // Unattended always implies auto consent.
    p.auto_consent = r.unattended || r.auto_consent;
    p.mode = r.mode;
    if (r.key) log_register_secret(r.key->str());
    pending.put(std::move(p));
    // Ending the pass and waking pairing both let the run loop reach the queued record.
    if (host.in_connection_pass()) host.stop_connection();
    host.wake_pairing();
    log_line("命令行热更新：已排入原地%s请求并唤醒主循环", r.key ? " -key 换密钥" : " -bind 绑定");
    changed = true;
  }
  // A reconnect is requested only when the name is the sole change.
  if (r.name && !r.mode && !r.code && !new_key && host.connected()) host.request_reconnect();
  if (r.name || r.mode) {
    console_write(1, "已通过命令行热更新参数：设备名=" + host.display_name() + "，权限模式=" + host.mode() + "\n");
  }
  if (r.show) {
    host.show();
    return kAnswerUpdated;
  }
  if (r.web) {
    bool opened = false;
    // Checks a live request against the running agent's state, applies name, mode and code changes
    // through the host, and queues a new key or binding as a pending record for the run loop. The
    // returned answer code says whether the request was refused, busy, had nothing to do, or
    // updated something. PendingLiveRequest holds at most one record under its mutex: put replaces
    // it and take empties it.
    switch (host.local_page()) {
      case LocalPage::kSwitchedOff:
        log_line("命令行热更新 -web：本地网页已关闭且无本机主窗口可打开");
        break;
      case LocalPage::kNone:
        log_line("命令行热更新 -web：当前运行实例未启用本机页面（例如由命令行 -key 启动）");
        break;
      case LocalPage::kAvailable:
        host.open_local_page();
        opened = true;
        break;
    }
    // For example, -web alone with the page switched off yields kAnswerNoPage.
    return changed || opened ? kAnswerUpdated : kAnswerNoPage;
  }
  return changed ? kAnswerUpdated : kAnswerRunning;
}

}  // namespace tolvex
