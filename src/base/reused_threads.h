// Runs tasks each on a thread of its own, reusing the threads of tasks that
// have ended. Starting a thread (stack mapping, clone, the stack unmapped
// again when it ends) costs more than a short request does, so a finished
// thread parks for a while and takes the next task instead of ending.
//
// A task never waits behind another: when no parked thread is free a new one
// starts. At most kMaxParkedThreads park at once; a parked thread that gets
// no task within kParkMs ends, so an idle process keeps none of them and no
// timer wakes it. Threads are detached. Any thread may call.
#pragma once

#include <functional>

namespace tolvex {

inline constexpr int kMaxParkedThreads = 16;
inline constexpr int kParkMs = 5000;

// Hands the task to a parked thread or starts a new one. False (the task not
// run, and destroyed) when no thread could be started. The task's captures
// are destroyed on its thread as soon as it returns, before the thread parks.
bool run_on_own_thread(std::function<void()> task);

// How many threads are parked now.
int parked_thread_count();

}  // namespace tolvex
