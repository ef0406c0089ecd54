#include "base/reused_threads.h"

#include <condition_variable>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvex {

// A parked thread: lives on its own stack while it is in the parked list.
struct ReusedThreads::Parked {
  std::condition_variable wake;
  std::function<void()> task;
};

// Parks the calling thread until it is handed a task (returned) or its time
// is up (empty).
std::function<void()> ReusedThreads::park() {
  Parked self;
  MutexLock guard(lock_);
  if (parked_.size() >= size_t(kMaxParkedThreads)) return {};
  parked_.push_back(&self);
  const int64_t until = clock_.monotonic_ms() + kParkMs;
  while (!self.task) {
    if (clock_.monotonic_ms() >= until) {
      std::erase(parked_, &self);
      return {};
    }
    clock_.wait_until(self.wake, guard.native(), until);
  }
  return std::move(self.task);
}

void ReusedThreads::work(std::function<void()> task) {
  while (task) {
    task();
    task = nullptr;  // the captures go now, not when a later task arrives
    task = park();
  }
}

bool ReusedThreads::run(std::function<void()> task) {
  {
    MutexLock guard(lock_);
    if (!parked_.empty()) {
      // The most recently parked thread has the warmest stack and cache.
      Parked* idle = parked_.back();
      parked_.pop_back();
      idle->task = std::move(task);
      idle->wake.notify_one();
      return true;
    }
  }
  try {
    std::thread([this](std::function<void()> first) { work(std::move(first)); }, std::move(task))
        .detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {  // the thread's state, on a thread whose allocations fail
    return false;
  }
}

int ReusedThreads::parked_count() {
  MutexLock guard(lock_);
  return int(parked_.size());
}

ReusedThreads& reused_threads() {
  // Never destroyed: parked threads may outlive exit handlers.
  static ReusedThreads* pool = new ReusedThreads(system_clock());
  return *pool;
}

bool run_on_own_thread(std::function<void()> task) { return reused_threads().run(std::move(task)); }

int parked_thread_count() { return reused_threads().parked_count(); }

}  // namespace tolvex
