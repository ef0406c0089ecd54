/*
 * Serves "sys.reboot" by decoding delay_sec and reason, rejecting a negative delay, refusing in
 * read-only mode and then asking the consent gate with a question built from the delay and reason.
 * Only after the gate passes does reboot_schedule start a detached worker that sleeps the delay on
 * the clock and then calls reboot_now. A notice and the JSON answer follow. RebootOptions lets the
 * clock, the thread start, the reboot action and the notice sink be replaced; each empty or null
 * option falls back to the real one.
 */
#include "ops/reboot/reboot.h"

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "diag/console.h"
#include "diag/safe_display.h"
#include "rpc/params.h"

namespace tolvex {

namespace {

constexpr char kTitle[] = "重启计算机";
constexpr char kKindWord[] = "system reboot";
constexpr char kSummary[] = "立即安排重启这台电脑";
constexpr char kRefusalNotice[] = "[已拒绝] 重启计算机";
// Used only when reboot_schedule itself receives 0. reboot_handle never passes 0, because
// reboot_delay turns 0 into 3.
constexpr int64_t kZeroDelaySleepMs = 500;

void give_notice(const RebootOptions& options, const std::string& text) {
  if (options.notice) {
    options.notice(text);
  } else {
    activity_notice("%s", text.c_str());
  }
}

// std::thread reports a thread that cannot be started by throwing, and the catch turns that into
// false. The thread is detached, so nothing joins the worker.
bool start_detached(const RebootOptions& options, std::function<void()> worker) {
  if (options.start_thread) return options.start_thread(std::move(worker));
  try {
    std::thread(std::move(worker)).detach();
  } catch (...) {
    return false;
  }
  return true;
}

// The reason part is added only for a non-empty reason, so an empty one leaves just the action
// line.
std::string question_body(int64_t delay, std::string_view reason) {
  std::string body = string_printf("操作：在 %lld 秒后重启这台电脑。\n", static_cast<long long>(delay));
  if (!reason.empty()) {
    body += "对方给出的原因：\n";
    render_path_line(body, reason);
  }
  return body;
}

}  // namespace

// Worked values: 0 gives 3, 120 gives 120 and 1000 gives 300. A negative input is passed through
// here, and reboot_handle rejects it before calling.
int64_t reboot_delay(int64_t delay_sec) {
  if (delay_sec == 0) return kRebootDefaultDelaySec;
  return std::min(delay_sec, kRebootMaxDelaySec);
}

Status reboot_schedule(int64_t delay_sec, const RebootOptions& options) {
  // The clamp guards direct callers. For example -5 becomes 0, which sleeps 500 ms, and 1000
  // becomes 300.
  const int64_t delay = std::clamp<int64_t>(delay_sec, 0, kRebootMaxDelaySec);
  Clock* clock = options.clock ? options.clock : &system_clock();
  std::function<void()> reboot_now = options.reboot_now ? options.reboot_now : reboot_run_detached;
  // The lambda captures the clock pointer, the delay and reboot_now by value, so after return the
  // worker needs nothing from options except that the clock outlives the sleep. A delay of 3
  // sleeps 3000 ms.
  const bool started = start_detached(options, [clock, delay, reboot_now] {
    clock->sleep_ms(delay == 0 ? kZeroDelaySleepMs : delay * 1000);
    reboot_now();
  });
  if (!started) return Status::Fail("failed to start reboot worker thread", 500);
  return Status::Ok();
}

void reboot_handle(Consent& consent, const RequestContext& request, int64_t delay_sec,
                   std::string_view reason, const RebootOptions& options, Reply& reply) {
  if (delay_sec < 0) {
    reply.set_error(400, "delay_sec must not be negative");
    return;
  }
  const int64_t delay = reboot_delay(delay_sec);
  // Checked before the gate, so a read-only agent refuses without asking anyone.
  if (consent.permission_mode() == PermissionMode::kReadonly) {
    reply.set_error(403, kReadonlyRefusal);
    give_notice(options, kRefusalNotice);
    return;
  }
  const std::string body = question_body(delay, reason);
  // When the gate returns false, the handler returns without writing reply itself.
  if (!consent.operation_gate(request, GateQuestion{kTitle, kKindWord, kSummary, body, kRefusalNotice},
                              reply))
    return;
  if (Status scheduled = reboot_schedule(delay, options); !scheduled.ok()) {
    reply_error(reply, 500, "failed to schedule reboot: %s", scheduled.message().c_str());
    return;
  }
  give_notice(options, string_printf("[重启] 已安排在 %lld 秒后重启", static_cast<long long>(delay)));
  // Written only after the worker is running. The worker is still sleeping at that point, so the
  // answer can go out before the reboot.
  reply.result = string_printf("{\"scheduled\":true,\"delay_sec\":%lld,\"method\":\"native\"}",
                               static_cast<long long>(delay));
}

Status install_reboot(Dispatcher& dispatcher, std::shared_ptr<Consent> consent, RebootOptions options) {
  return dispatcher.install("sys.reboot", [consent, options](const MethodCall& call, Reply& reply) {
    ParamsDecoder decoder(call.params, call.params_type, reply);
    // A missing delay_sec reads as 0 and so gets the default of 3 s. failed() is checked once,
    // after both reads.
    const int64_t delay_sec = decoder.integer("delay_sec").value_or(0);
    const std::string_view reason = decoder.string("reason").value_or("");
    if (decoder.failed()) return;
    reboot_handle(*consent, call.context, delay_sec, reason, options, reply);
  });
}

}  // namespace tolvex
