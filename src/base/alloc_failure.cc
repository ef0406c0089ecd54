#include "base/alloc_failure.h"

namespace tolvex {

namespace {
// Constant-initialised, so reading it from the new-handler needs no
// allocation or initialisation of its own.
thread_local bool t_allocations_fail = false;
}  // namespace

AllocationsFailHere::AllocationsFailHere() : before_(t_allocations_fail) {
  t_allocations_fail = true;
}

AllocationsFailHere::~AllocationsFailHere() { t_allocations_fail = before_; }

bool allocations_fail_here() { return t_allocations_fail; }

}  // namespace tolvex
