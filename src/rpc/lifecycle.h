// The lifecycle every feature takes part in: a connection begins and ends,
// the technician's remote work is ended (a refused key, an identity reset, a
// stricter mode), the agent is asked to stop, and finally shuts down.
//
// A feature implements LifecycleObserver (every event has an empty default)
// and is registered once, by the application's wiring, before any thread
// that raises events starts. Observers are told in registration order, which
// is the order of effects the agent promises; the list is constant from
// then on, so raising an event needs no lock and may happen from any thread
// the event names.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace tolvex {

// What end_remote_work ends.
enum RemoteWork : unsigned {
  kRemoteTerminals = 1u << 0,
  kRemoteJobs = 1u << 1,
  kRemoteTransfers = 1u << 2,
  kRemoteHeldInput = 1u << 3,  // keys and buttons the technician holds down
  // Part files of uploads and downloads: deleted, however young. Only when
  // the technician's access itself ends (a refused key, an identity reset).
  kRemotePartFiles = 1u << 4,
  kAllRemoteWork = kRemoteTerminals | kRemoteJobs | kRemoteTransfers | kRemoteHeldInput | kRemotePartFiles,
};

class LifecycleObserver {
 public:
  virtual ~LifecycleObserver() = default;
  // A hello succeeded on a new connection. Connection thread.
  virtual void connected() {}
  // A connection ended, connected or not. reason is the session's close
  // reason; now_ms the monotonic time of the end. Connection thread.
  virtual void disconnected(std::string_view reason, int64_t now_ms) {
    (void)reason;
    (void)now_ms;
  }
  // While the connection loop waits to reconnect, about every 50 ms.
  virtual void between_connections() {}
  // The parts of the technician's remote work named by what (RemoteWork
  // bits) must end now, for the reason shown to the person: a refused key,
  // an identity reset, a stricter mode, the end of "allow all". Each
  // feature says what it ended in its own notice. Any thread.
  virtual void end_remote_work(std::string_view reason, unsigned what) {
    (void)reason;
    (void)what;
  }
  // Every grant the person gave was revoked (the grant generation moved):
  // drop write grants and approvals taken under the old generation. Any
  // thread.
  virtual void grants_revoked() {}
  // The agent was asked to stop: give up long waits. Any thread, any
  // number of times, also from a signal-handling thread.
  virtual void stopping() {}
  // The agent is going away: end every thread of the feature, for the
  // reason shown to the person. Main thread, once.
  virtual void shutting_down(std::string_view reason) { (void)reason; }
  // Waits at most timeout_ms (0: only looks) until the feature no longer
  // uses anything the agent owns (a question on screen, reserved request
  // memory); false when it still does and the agent must not be freed.
  // Main thread, after shutting_down.
  virtual bool wait_until_idle(int64_t timeout_ms) {
    (void)timeout_ms;
    return true;
  }
  // Whether someone is being helped through this feature right now (a
  // terminal open, a transfer under way, a file read a moment ago): the
  // program is not swapped under them. Any thread.
  virtual bool helping() { return false; }
};

class Lifecycle {
 public:
  // Start-up only, before the threads that raise events exist.
  void add(std::shared_ptr<LifecycleObserver> observer);

  void connected();
  void disconnected(std::string_view reason, int64_t now_ms);
  void between_connections();
  void end_remote_work(std::string_view reason, unsigned what = kAllRemoteWork);
  void grants_revoked();
  void stopping();
  void shutting_down(std::string_view reason);
  // Gives the observers, one after the other, what is left of timeout_ms
  // to become idle; false as soon as one is still busy.
  bool wait_until_idle(Clock& clock, int64_t timeout_ms);
  // Whether any observer is helping someone.
  bool helping();

 private:
  std::vector<std::shared_ptr<LifecycleObserver>> observers_;  // constant after start-up
};

}  // namespace tolvex
