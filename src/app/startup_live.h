// The single instance as start-up holds it: the primary instance (lock and
// listener), the pending live key or binding request the run loop takes,
// and the values the live update reads across threads.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "instance/instance_check.h"
#include "instance/live_update.h"
#include "pairing/pair_session.h"

namespace tolvex {

struct LiveParts {
  ~LiveParts() { pending.wipe(); }

  InstanceInfo info;
  PendingLiveRequest pending;
  // Set by the run loop around each connection pass.
  std::atomic<bool> in_connection_pass{false};
  // A live update set the mode: no stored or default mode replaces it.
  std::atomic<bool> mode_changed{false};
  // Main thread only: pairing sessions replaced by a live request that
  // stopped (freed at exit), and whether one did not stop in time (it is
  // then never freed, and the exit sequence ends the process at once).
  std::vector<std::shared_ptr<PairSession>> retired;
  bool isolated = false;
};

}  // namespace tolvex
