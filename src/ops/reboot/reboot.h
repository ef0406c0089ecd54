// Restarting the device on the technician's request: "sys.reboot" answers
// first and a detached worker reboots a few seconds later, so that the
// answer reaches the server before the connection goes down. The reboot is
// the system's own: "/bin/sh -c 'shutdown -r now … || reboot …'" in a
// grandchild that is not the agent's child and has its own session.
//
// Nothing is kept once a reboot is scheduled; it cannot be withdrawn.
//
// Threads: reboot_schedule and the handler from request threads; the
// worker is detached and touches no agent state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "consent/consent.h"
#include "rpc/dispatcher.h"
#include "rpc/request.h"

namespace tolvex {

inline constexpr int64_t kRebootDefaultDelaySec = 3;
inline constexpr int64_t kRebootMaxDelaySec = 300;
inline constexpr char kRebootCommand[] = "shutdown -r now >/dev/null 2>&1 || reboot >/dev/null 2>&1";

// The delay used for a delay_sec that is not negative: 3 for 0, else at most
// 300. Computed in 64 bits, so no value wraps into a short delay.
int64_t reboot_delay(int64_t delay_sec);

struct RebootOptions {
  Clock* clock = nullptr;  // system_clock() when null; the worker's sleep
  // Starts the worker; false when no thread could be started. A detached
  // std::thread when empty.
  std::function<bool(std::function<void()> worker)> start_thread;
  // Runs after the sleep instead of the fork; tests use it so that nothing is
  // ever rebooted. Empty: the real reboot.
  std::function<void()> reboot_now;
  std::function<void(const std::string&)> notice;  // activity_notice when empty
};

// Starts the worker that sleeps the delay (clamped into 0..300 s; 500 ms
// for 0) and then runs the reboot command. Error: "failed to start reboot
// worker thread".
Status reboot_schedule(int64_t delay_sec, const RebootOptions& options);

// The detached double fork and exec of the reboot command; waits only for
// the intermediate child. Called by the worker.
void reboot_run_detached();

void reboot_handle(Consent& consent, const RequestContext& request, int64_t delay_sec,
                   std::string_view reason, const RebootOptions& options, Reply& reply);

Status install_reboot(Dispatcher& dispatcher, std::shared_ptr<Consent> consent,
                      RebootOptions options = {});

}  // namespace tolvex
