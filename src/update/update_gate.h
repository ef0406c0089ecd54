// The gate of guarded requests (the methods that change something): the
// self-update closes it before it replaces the program, so new guarded
// requests are refused with 503 while those already running are waited
// for, a bounded time, to answer first.
//
// Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "base/clock.h"
#include "base/mutex.h"

namespace tolvex {

class GuardedRequests {
 public:
  explicit GuardedRequests(Clock& clock = system_clock()) : clock_(clock) {}

  // A guarded request begins: false (nothing counted) once the gate is
  // closed; true requests call leave() when they have answered.
  bool enter() TVX_EXCLUDES(lock_);
  void leave() TVX_EXCLUDES(lock_);

  // Closes the gate and waits at most timeout_ms for the requests in flight
  // to end. True when none is left; false leaves the gate closed.
  bool close_and_drain(int64_t timeout_ms) TVX_EXCLUDES(lock_);
  void reopen() TVX_EXCLUDES(lock_);

  bool closed() const TVX_EXCLUDES(lock_);
  int in_flight() const TVX_EXCLUDES(lock_);

 private:
  Clock& clock_;
  mutable Mutex lock_;
  std::condition_variable drained_;
  bool closed_ TVX_GUARDED_BY(lock_) = false;
  int in_flight_ TVX_GUARDED_BY(lock_) = 0;
};

}  // namespace tolvex
