// The session-events thread of one connection: it tells the server about
// queued session events (mode escalated or restricted by the person, ...)
// and sends the settings list whenever a report is wanted.
//
// A report is wanted from the start of each connection and after every
// settings or verdict change and every queued event (request_report). The
// thread waits in slices of 1000 ms; at each idle wake-up it runs the idle
// work (the temporary-file clean-up). It holds no lock while calling the
// server; answers and failures of its calls are ignored.
//
// Threads: start and stop on the connection thread (one connection at a
// time); request_report from any thread, also between connections.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "consent/consent.h"

namespace tolvex {

inline constexpr int64_t kSessionEventCallTimeoutMs = 10000;
inline constexpr int64_t kSessionEventsSliceMs = 1000;

struct SessionEventsSource {
  // The queued events, oldest first; the queue is left empty.
  std::function<std::vector<SessionEvent>()> take_events;
  std::function<std::string()> settings_list;
  // Calls method on the server with params and waits for the answer (at
  // most kSessionEventCallTimeoutMs); the outcome is of no interest.
  std::function<void(std::string_view method, const std::string& params)> call;
  // Idle work at each wake-up without a report. May be empty.
  std::function<void()> idle;
  // How long the idle work can wait (ms): the thread sleeps that long unless
  // a report or the stop comes first. Empty: the thread's slice.
  std::function<int64_t()> idle_due_in_ms;
};

// "{"type":...,"from":...,"to":...}" of a session.event call.
std::string session_event_params(const SessionEvent& event);

class SessionEvents {
 public:
  explicit SessionEvents(int64_t slice_ms = kSessionEventsSliceMs) : slice_ms_(slice_ms) {}
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;
  ~SessionEvents() { stop(); }

  void request_report() TVX_EXCLUDES(lock_);
  // Starts the thread of a connection (a report is wanted at once).
  void start(SessionEventsSource source) TVX_EXCLUDES(lock_);
  // Sets the stop flag, wakes the thread and joins it. Nothing when none runs.
  void stop() TVX_EXCLUDES(lock_);

 private:
  void run(const SessionEventsSource& source) TVX_EXCLUDES(lock_);

  const int64_t slice_ms_;
  std::thread thread_;  // the connection thread's

  Mutex lock_;
  std::condition_variable wake_;
  bool report_wanted_ TVX_GUARDED_BY(lock_) = false;
  bool stop_ TVX_GUARDED_BY(lock_) = false;
};

}  // namespace tolvex
