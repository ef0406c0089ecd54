// The loop around the passes: start, the decision after each pass, the
// reconnect wait and the self-update hang protection.
#include "app/connection.h"

#include <time.h>

#include "app/oom.h"
#include "base/random.h"
#include "diag/console.h"
#include "diag/title.h"
#include "app/connection_delay.h"
#include "app/connection_loop.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

// Raises the budget's out-of-memory flag so that the session reader drops
// its connection and the requests' memory is released, then gives the
// reader a moment before the allocation is retried. Allocates nothing.
class BudgetOomHook final : public OutOfMemoryHook {
 public:
  void set_budget(MemoryBudget* budget) { budget_.store(budget, std::memory_order_release); }
  void on_out_of_memory() override {
    if (MemoryBudget* budget = budget_.load(std::memory_order_acquire)) budget->set_out_of_memory();
    struct timespec pause = {0, 100 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
  }

 private:
  std::atomic<MemoryBudget*> budget_{nullptr};
};

// Process-wide: the hook stays installed until the agent's teardown
// removes it, so it must never go away.
BudgetOomHook& oom_hook() {
  static BudgetOomHook* hook = new BudgetOomHook;
  return *hook;
}

}  // namespace

ConnectionLoop::ConnectionLoop(Agent& agent, const ConnectionEnv& env)
    : agent_(agent),
      env_(env),
      clock_(env.clock ? *env.clock : system_clock()) {}

int run_connection(Agent& agent, std::optional<std::string>* exit_message,
                   const ConnectionEnv& env) {
  ConnectionLoop loop(agent, env);
  return loop.run(exit_message);
}

int ConnectionLoop::run(std::optional<std::string>* exit_message) {
  start();
  int result = kConnectionEnded;
  if (!agent_.stop_requested.load()) {
    while (!agent_.stop_requested.load()) {
      Next next = one_pass();
      if (next == Next::kContinue) next = after_pass();
      if (next == Next::kEnd) break;
      if (next == Next::kResult) {
        if (exit_message) *exit_message = std::move(exit_message_);
        return result_;
      }
    }
  }
  return finish(result);
}

void ConnectionLoop::start() {
  agent_.deleted.store(false);
  oom_hook().set_budget(env_.budget.get());
  set_out_of_memory_hook(&oom_hook());
  std::string device_id;
  {
    MutexLock lock(agent_.agent_lock);
    device_id = agent_.device_id;
  }
  log_line("开始连接 %s（设备号 %s）", agent_.server.display_url.c_str(), device_id.c_str());
  title_connection(false);
}

int ConnectionLoop::finish(int result) {
  if (env_.budget) (void)env_.budget->wait_idle(kRequestsDrainMs);
  return result;
}

// A hand-over to a system service cannot be under way on this platform; a
// state file may still say that one took place.
HandoverState ConnectionLoop::handover() const {
  if (!env_.state) return HandoverState{};
  MutexLock lock(env_.state->lock());
  return HandoverState{false, !env_.state->record().moved_to_service.empty()};
}

uint32_t ConnectionLoop::random32() const {
  if (env_.random32) return env_.random32();
  unsigned char bytes[4] = {0, 0, 0, 0};
  (void)random_bytes(bytes, sizeof bytes);
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

void ConnectionLoop::sleep_step() { clock_.sleep_ms(kConnectionStepMs); }

// While the self-update has handed over, the new version is expected to
// take over and this process to end. When neither happens within the limit
// the hand-over is forgotten and this process connects again. Returns false
// when a stop came meanwhile.
bool ConnectionLoop::update_hang_protection() {
  while (agent_.handed_over.load()) {
    if (agent_.stop_requested.load()) return false;
    const int64_t later = agent_.update_later_ms.load();
    const int64_t limit = later != 0
                              ? later + kUpdateHangAfterLaterMs
                              : agent_.update_handover_ms.load() + kUpdateHangAfterHandoverMs;
    if (clock_.monotonic_ms() >= limit) {
      agent_.handed_over.store(false);
      agent_.update_handover_ms.store(0);
      agent_.update_later_ms.store(0);
      agent_.update_in_progress.store(false);
      log_line("自更新挂起保护：交接完成后持续超过 %lu 秒仍未退出，已自动恢复重连",
               later != 0 ? 60UL : 65UL);
      return true;
    }
    sleep_step();
  }
  return true;
}

ConnectionLoop::Next ConnectionLoop::after_pass() {
  const HandoverState h = handover();
  DecisionInputs in;
  in.pass = pass_;
  in.stop_requested = agent_.stop_requested.load();
  in.uninstalling = agent_.uninstall_requested.load();
  in.moved = h.moved;
  in.handover_in_progress = h.in_progress;
  in.update_handed_over = agent_.handed_over.load();
  in.reconnect_requested = agent_.reconnect_requested.load();
  in.self_update_child = agent_.self_update_child.load();
  in.hello_succeeded_once = agent_.hello_succeeded_once.load();
  in.before_child_deadline = clock_.monotonic_ms() < agent_.child_deadline_ms.load();
  in.reason = reason_;
  switch (decide_after_pass(in)) {
    case Decision::kEnd:
      return Next::kEnd;
    case Decision::kHandoverWait:
      sleep_step();
      delay_ms_ = kReconnectFirstDelayMs;
      return Next::kContinue;
    case Decision::kReconnectNow:
      agent_.reconnect_requested.store(false);
      delay_ms_ = kReconnectFirstDelayMs;
      return Next::kContinue;
    case Decision::kReconnectLater:
      reconnect_after_delay();
      return Next::kContinue;
    case Decision::kGiveUp:
      return give_up();
  }
  return Next::kContinue;
}

void ConnectionLoop::reconnect_after_delay() {
  const int64_t base = reconnect_base_ms(delay_ms_, pass_.connection_failure);
  const int64_t wait = reconnect_wait_ms(base, random32());
  const std::string when = reconnect_time_text(wait);
  const char* reason = reason_.empty() ? "connection closed" : reason_.c_str();
  activity_notice("连接已断开: %s；%s 后重连", reason, when.c_str());
  log_line("%s: %s；%s 后重连", pass_.connection_failure ? "连接失败" : "连接断开", reason,
           when.c_str());
  title_connection(false);
  const int64_t end = clock_.monotonic_ms() + wait;
  for (;;) {
    if (agent_.stop_requested.load() || agent_.reconnect_requested.load()) break;
    const int64_t left = end - clock_.monotonic_ms();
    if (left <= 0) break;
    clock_.sleep_ms(std::min(left, kConnectionStepMs));
    agent_.lifecycle->between_connections();
  }
  delay_ms_ = reconnect_next_delay_ms(base, agent_.reconnect_requested.load());
}

}  // namespace tolvex
