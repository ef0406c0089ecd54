// Threads whose allocations must fail rather than wait.
//
// While connected, the process's new-handler lets a thread whose allocation
// failed wait and retry while the session reader drops the connection to
// free what its requests hold. The reader itself (and any thread that frees
// memory for the others) would wait for itself forever; such a thread marks
// itself for as long as it runs that work, and the new-handler then throws
// std::bad_alloc there (the nothrow forms of new return nullptr), which the
// thread catches and handles.
//
// Calling thread only; no allocation.
#pragma once

namespace tolvex {

// Marks the calling thread for the scope's lifetime. Scopes nest.
class AllocationsFailHere {
 public:
  AllocationsFailHere();
  ~AllocationsFailHere();
  AllocationsFailHere(const AllocationsFailHere&) = delete;
  AllocationsFailHere& operator=(const AllocationsFailHere&) = delete;

 private:
  bool before_;
};

// True while the calling thread is marked.
bool allocations_fail_here();

}  // namespace tolvex
