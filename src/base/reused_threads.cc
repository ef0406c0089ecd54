#include "base/reused_threads.h"

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace tolvex {
namespace {

// A parked thread: lives on its own stack while it is in the parked list.
struct Parked {
  std::condition_variable wake;
  std::function<void()> task;
};

struct Pool {
  Mutex lock;
  std::vector<Parked*> parked TVX_GUARDED_BY(lock);
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: parked threads may outlive exit handlers
  return *p;
}

// Parks the calling thread until it is handed a task (returned) or its time
// is up (empty).
std::function<void()> park() {
  Pool& p = pool();
  Parked self;
  MutexLock guard(p.lock);
  if (p.parked.size() >= size_t(kMaxParkedThreads)) return {};
  p.parked.push_back(&self);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kParkMs);
  while (!self.task) {
    if (self.wake.wait_until(guard.native(), until) == std::cv_status::timeout && !self.task) {
      std::erase(p.parked, &self);
      return {};
    }
  }
  return std::move(self.task);
}

void worker(std::function<void()> task) {
  while (task) {
    task();
    task = nullptr;  // the captures go now, not when a later task arrives
    task = park();
  }
}

}  // namespace

bool run_on_own_thread(std::function<void()> task) {
  Pool& p = pool();
  {
    MutexLock guard(p.lock);
    if (!p.parked.empty()) {
      // The most recently parked thread has the warmest stack and cache.
      Parked* idle = p.parked.back();
      p.parked.pop_back();
      idle->task = std::move(task);
      idle->wake.notify_one();
      return true;
    }
  }
  try {
    std::thread(worker, std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

int parked_thread_count() {
  Pool& p = pool();
  MutexLock guard(p.lock);
  return int(p.parked.size());
}

}  // namespace tolvex
