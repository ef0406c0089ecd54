/*
 * Implements the shared request budget. One mutex guards the holder count and reserved bytes, and
 * release notifies the condition that wait_idle sleeps on; the out-of-memory waker has a mutex of
 * its own, so set_out_of_memory never takes the budget's lock.
 */
#include "rpc/budget.h"

#include <algorithm>

namespace tolvex {

bool MemoryBudget::reserve_first(size_t bytes) {
  MutexLock lock(mu_);
  if (holders_ >= kBudgetMaxHolders || !fits(bytes)) return false;
  ++holders_;
  reserved_ += bytes;
  return true;
}

bool MemoryBudget::reserve_more(size_t bytes) {
  MutexLock lock(mu_);
  if (!fits(bytes)) return false;
  reserved_ += bytes;
  return true;
}

void MemoryBudget::release(size_t bytes) {
  {
    MutexLock lock(mu_);
    // The release is clamped to what is reserved, so the unsigned total cannot wrap: releasing 10
    // bytes with 4 reserved leaves 0.
    reserved_ -= std::min(bytes, reserved_);
    if (holders_ > 0) --holders_;
  }
  changed_.notify_all();
}

bool MemoryBudget::wait_idle(int64_t timeout_ms) {
  const int64_t deadline = clock_.monotonic_ms() + std::max<int64_t>(0, timeout_ms);
  MutexLock lock(mu_);
  while (holders_ != 0) {
    const int64_t now = clock_.monotonic_ms();
    if (now >= deadline) return false;
    // After each wake the loop checks holders_ again and recomputes the time left, so a wake that
    // leaves holders does not end the wait early.
    clock_.wait_until(changed_, lock.native(), deadline);
  }
  return true;
}

void MemoryBudget::set_out_of_memory() {
  out_of_memory_.store(true);
  MutexLock lock(waker_mu_);
  if (wake_ != nullptr) wake_(wake_context_);
}

void MemoryBudget::set_out_of_memory_waker(void (*wake)(void* context), void* context) {
  MutexLock lock(waker_mu_);
  wake_ = wake;
  wake_context_ = context;
}

void MemoryBudget::clear_out_of_memory_waker(void* context) {
  MutexLock lock(waker_mu_);
  // A context that does not match leaves the current waker registered.
  if (wake_context_ != context) return;  // a newer reader's
  wake_ = nullptr;
  wake_context_ = nullptr;
}

bool MemoryBudget::idle() {
  MutexLock lock(mu_);
  return holders_ == 0;
}

size_t MemoryBudget::holders() {
  MutexLock lock(mu_);
  return holders_;
}

size_t MemoryBudget::reserved_bytes() {
  MutexLock lock(mu_);
  return reserved_;
}

}  // namespace tolvex
