/*
 * Counts guarded requests in flight under lock_: enter refuses once closed_ is set, leave wakes
 * drained_ when the count reaches zero, and close_and_drain waits on it until zero or the
 * deadline.
 */
#include "update/update_gate.h"

namespace tolvex {

bool GuardedRequests::enter() {
  MutexLock lock(lock_);
  if (closed_) return false;
  ++in_flight_;
  return true;
}

void GuardedRequests::leave() {
  MutexLock lock(lock_);
  if (--in_flight_ == 0) drained_.notify_all();
}

bool GuardedRequests::close_and_drain(int64_t timeout_ms) {
  MutexLock lock(lock_);
  closed_ = true;
  const int64_t deadline = clock_.monotonic_ms() + timeout_ms;
  while (in_flight_ > 0 && clock_.monotonic_ms() < deadline) clock_.wait_until(drained_, lock.native(), deadline);
  return in_flight_ == 0;
}

void GuardedRequests::reopen() {
  MutexLock lock(lock_);
  closed_ = false;
}

bool GuardedRequests::closed() const {
  MutexLock lock(lock_);
  return closed_;
}

int GuardedRequests::in_flight() const {
  MutexLock lock(lock_);
  return in_flight_;
}

}  // namespace tolvex
