// What happens when an allocation fails.
//
// The process installs one new-handler at start. Until the connection loop
// installs its hook, a failed allocation writes "tolvex-agent: out of
// memory\n" to standard error and ends the process with status 1. While a
// hook is installed, the handler calls it and returns, and the allocation is
// tried again (the hook frees memory, e.g. by dropping the connection, and
// waits a little) -- except on a thread marked with AllocationsFailHere
// (base/alloc_failure.h), the one that would have to free that memory: there
// the handler throws std::bad_alloc at once, without the hook. Any thread.
#pragma once

namespace tolvex {

class OutOfMemoryHook {
 public:
  virtual ~OutOfMemoryHook() = default;
  // Called on the allocating thread; must not allocate.
  virtual void on_out_of_memory() = 0;
};

// Installs the process-wide new-handler. Idempotent.
void install_out_of_memory_handler();

// Sets (or, with nullptr, removes) the hook. The hook must outlive its
// installation: remove it before destroying it.
void set_out_of_memory_hook(OutOfMemoryHook* hook);

// The new-handler itself.
void handle_out_of_memory();

}  // namespace tolvex
