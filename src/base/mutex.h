// An annotated mutex and its scoped lock, so clang's -Wthread-safety can check
// GUARDED_BY members. MutexLock exposes the underlying std::unique_lock for
// waiting on a std::condition_variable. Any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace tolvex {

class TVX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TVX_ACQUIRE() { mu_.lock(); }
  void unlock() TVX_RELEASE() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }
  // Tells the analysis that the caller holds this mutex where it cannot see
  // it: a lock taken under another name, or a contract of an interface.
  // Not checked at run time.
  void assert_held() const TVX_ASSERT_CAPABILITY(this) {}
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class TVX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TVX_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() TVX_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For std::condition_variable::wait*. The lock is held again on return.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// The process-wide descriptor lock: held while any descriptor is created and
// marked close-on-exec, and across every fork, so that a child never inherits
// a descriptor that is not yet close-on-exec.
Mutex& fd_lock();

}  // namespace tolvex
