#include "rpc/budget.h"

#include <algorithm>
#include <chrono>

#include "base/clock.h"

namespace tolvex {

namespace {
constexpr int64_t kIdleCheckMs = 100;
}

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
    reserved_ -= std::min(bytes, reserved_);
    if (holders_ > 0) --holders_;
  }
  changed_.notify_all();
}

bool MemoryBudget::wait_idle(int64_t timeout_ms) {
  const int64_t deadline = monotonic_ms() + std::max<int64_t>(0, timeout_ms);
  MutexLock lock(mu_);
  while (holders_ != 0) {
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) return false;
    changed_.wait_for(lock.native(), std::chrono::milliseconds(std::min(left, kIdleCheckMs)));
  }
  return true;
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
