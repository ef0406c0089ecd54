#include "app/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/mutex.h"
#include "sys/errors.h"
#include "sys/proc.h"

namespace tolvex {

namespace {

struct StopSignals {
  Mutex mu;
  StopCallback callback TVX_GUARDED_BY(mu);
  // Runs of the callback still allowed: one per registration.
  int unfired TVX_GUARDED_BY(mu) = 0;
  bool mask_saved TVX_GUARDED_BY(mu) = false;
  sigset_t saved_mask TVX_GUARDED_BY(mu);
  bool waiter_started TVX_GUARDED_BY(mu) = false;
};

StopSignals& state() {
  static StopSignals* s = new StopSignals;  // the waiting thread outlives exit handlers
  return *s;
}

// Read by the signal handler: set once the waiting thread runs.
std::atomic<bool> g_waiter_ready{false};
pthread_t g_waiter;
// SIGHUP stops the agent too, unless whoever started it chose to ignore it
// (nohup): decided at the first registration, constant afterwards.
std::atomic<bool> g_hangup_stops{false};

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (g_hangup_stops.load()) sigaddset(&set, SIGHUP);
  return set;
}

bool hangup_ignored() {
  struct sigaction current;
  std::memset(&current, 0, sizeof current);
  return sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// A stop signal lands here only in a thread that does not block it (one
// started before the first registration). Handing it to the waiting thread
// keeps it from being lost.
void forward_stop_signal(int sig) {
  const int saved_errno = errno;
  if (g_waiter_ready.load(std::memory_order_acquire)) pthread_kill(g_waiter, sig);
  errno = saved_errno;
}

// 0, or the error number of the first handler that could not be installed.
int install_forwarding_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = forward_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sig == SIGHUP && !g_hangup_stops.load()) continue;
    if (sigaction(sig, &action, nullptr) != 0) return errno;
  }
  return 0;
}

void run_callback_once() {
  StopCallback callback;
  {
    StopSignals& s = state();
    MutexLock lock(s.mu);
    if (s.unfired == 0) return;
    --s.unfired;
    callback = s.callback;
  }
  if (callback) callback();
}

void* wait_for_stop_signals(void*) {
  const sigset_t set = stop_set();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    run_callback_once();
  }
  return nullptr;
}

bool start_waiter() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const bool started = pthread_create(&g_waiter, &attr, wait_for_stop_signals, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (started) g_waiter_ready.store(true, std::memory_order_release);
  return started;
}

}  // namespace

Status stop_signals_register(StopCallback callback) {
  StopSignals& s = state();
  MutexLock lock(s.mu);
  s.callback = std::move(callback);
  if (!s.mask_saved) g_hangup_stops.store(!hangup_ignored());
  if (const int err = install_forwarding_handlers()) return Status::Fail(errno_text(err), err);
  const sigset_t set = stop_set();
  sigset_t before;
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, &before)) return Status::Fail(errno_text(err), err);
  if (!s.mask_saved) {
    s.saved_mask = before;
    s.mask_saved = true;
  }
  proc_set_child_signal_mask(s.saved_mask);
  ++s.unfired;
  if (s.waiter_started) return Status::Ok();
  s.waiter_started = start_waiter();
  if (!s.waiter_started) {
    // Nothing would take the signals: unblock them again; the handlers stay
    // and do nothing, so the signals have no effect.
    pthread_sigmask(SIG_SETMASK, &s.saved_mask, nullptr);
    proc_clear_child_signal_mask();
    --s.unfired;
  }
  return Status::Ok();
}

void child_signal_reset() { proc_child_signal_reset(); }

}  // namespace tolvex
