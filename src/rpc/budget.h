// The request memory budget: one per agent, shared by its sessions, so that
// the requests of all connections together hold at most 128 MiB of estimated
// memory and at most 64 of them hold any.
//
// A request takes a reservation when it is accepted (reserve_first), may add
// to it while it runs (reserve_more) and gives it back when it ends
// (release). The out-of-memory flag is raised by the process-wide
// allocation-failure hook; the session reader takes it and drops its
// connection so that the memory of its requests is freed.
//
// Threads: every method, any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "base/mutex.h"

namespace tolvex {

inline constexpr size_t kBudgetMaxHolders = 64;
inline constexpr size_t kBudgetMaxBytes = 134217728;  // 128 MiB

class MemoryBudget {
 public:
  // wait_idle's time-out runs on `clock`, which must outlive the budget.
  explicit MemoryBudget(Clock& clock = system_clock()) : clock_(clock) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A new holder with bytes reserved; false (nothing changed) when 64
  // requests already hold a reservation or the total would pass 128 MiB.
  bool reserve_first(size_t bytes);
  // Adds bytes to a holder's reservation within the 128 MiB total.
  bool reserve_more(size_t bytes);
  // The holder gives back everything it reserved and stops holding.
  void release(size_t bytes);

  // Waits until no request holds a reservation or timeout_ms passed; true
  // when idle.
  bool wait_idle(int64_t timeout_ms);
  bool idle();

  // Raised by the allocation-failure hook (any thread, no allocation); wakes
  // the registered reader.
  void set_out_of_memory();
  // The reader of the open connection registers how to wake it, so that it
  // drops the connection as soon as the flag is raised rather than at its
  // next frame; it clears the waker (naming the same context) before it
  // ends. The waker runs under a lock, so once cleared it is never called.
  // It must not allocate.
  void set_out_of_memory_waker(void (*wake)(void* context), void* context);
  void clear_out_of_memory_waker(void* context);
  // Clears and returns the flag: the reader that acts on it consumes it, so
  // later connections are not dropped for a failure that has been dealt with.
  bool take_out_of_memory() { return out_of_memory_.exchange(false); }

  size_t holders();
  size_t reserved_bytes();

 private:
  bool fits(size_t bytes) const TVX_REQUIRES(mu_) { return bytes <= kBudgetMaxBytes - reserved_; }

  Clock& clock_;
  Mutex mu_;
  std::condition_variable changed_;
  size_t holders_ TVX_GUARDED_BY(mu_) = 0;
  size_t reserved_ TVX_GUARDED_BY(mu_) = 0;
  std::atomic<bool> out_of_memory_{false};
  Mutex waker_mu_;
  void (*wake_)(void*) TVX_GUARDED_BY(waker_mu_) = nullptr;
  void* wake_context_ TVX_GUARDED_BY(waker_mu_) = nullptr;
};

}  // namespace tolvex
