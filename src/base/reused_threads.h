// Runs tasks each on a thread of its own, reusing the threads of tasks that
// have ended. Starting a thread (stack mapping, clone, the stack unmapped
// again when it ends) costs more than a short request does, so a finished
// thread parks for a while and takes the next task instead of ending.
//
// A task never waits behind another: when no parked thread is free a new one
// starts. At most kMaxParkedThreads park at once; a parked thread that gets
// no task within kParkMs on the pool's clock ends, so an idle process keeps
// none of them and no timer wakes it. Threads are detached: a pool must
// outlive its threads (the process-wide one is never destroyed). Any thread
// may call.
#pragma once

#include <functional>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace tolvex {

inline constexpr int kMaxParkedThreads = 16;
inline constexpr int kParkMs = 5000;

class ReusedThreads {
 public:
  explicit ReusedThreads(Clock& clock) : clock_(clock) {}
  ReusedThreads(const ReusedThreads&) = delete;
  ReusedThreads& operator=(const ReusedThreads&) = delete;

  // Hands the task to a parked thread or starts a new one. False (the task
  // not run, and destroyed) when no thread could be started. The task's
  // captures are destroyed on its thread as soon as it returns, before the
  // thread parks.
  bool run(std::function<void()> task);

  // How many threads are parked now.
  int parked_count();

 private:
  struct Parked;
  void work(std::function<void()> task);
  std::function<void()> park();

  Clock& clock_;
  Mutex lock_;
  std::vector<Parked*> parked_ TVX_GUARDED_BY(lock_);
};

// The process-wide pool, on the system clock.
ReusedThreads& reused_threads();

// Shorthands for the process-wide pool.
bool run_on_own_thread(std::function<void()> task);
int parked_thread_count();

}  // namespace tolvex
