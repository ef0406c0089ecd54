/*
 * Keeps three fixed tables under one mutex: task slots that transfer workers poll for a stop
 * reason, approvals of chunked downloads keyed by task and path, and the ETags remembered per part
 * path. All tables are searched linearly. Approvals and ETags draw their stamps from one shared
 * use counter, and the lowest stamp decides which entry is evicted when a table is full. Every
 * public method takes the lock itself; drop_approvals_of is the one helper that runs with the lock
 * already held.
 */
#include "ops/transfer/transfer_registry.h"

namespace tolvex {

// Scans from index 0 and takes the first free slot. The returned index is what release, state and
// stop expect, so callers must pass only an index obtained here.
std::optional<int> TransferRegistry::register_task(std::string_view task_id) {
  MutexLock lock(lock_);
  for (int i = 0; i < kTransferSlots; ++i) {
    Slot& slot = slots_[size_t(i)];
    if (slot.in_use) continue;
    slot.in_use = true;
    slot.task_id.assign(task_id);
    slot.state = SlotState::kRunning;
    return i;
  }
  return std::nullopt;
}

// Resets the slot fully, so a later registration under another ID starts running with no leftover
// stop reason.
void TransferRegistry::release(int slot) {
  MutexLock lock(lock_);
  Slot& s = slots_[size_t(slot)];
  s.in_use = false;
  s.task_id.clear();
  s.state = SlotState::kRunning;
}

SlotState TransferRegistry::state(int slot) const {
  MutexLock lock(lock_);
  return slots_[size_t(slot)].state;
}

// A canceled slot therefore never turns aborted, and stopping a free slot does nothing.
void TransferRegistry::stop(int slot, SlotState why) {
  MutexLock lock(lock_);
  Slot& s = slots_[size_t(slot)];
  if (s.in_use && s.state == SlotState::kRunning) s.state = why;
}

// Approvals are dropped even when no slot matched, so a cancel also clears the approvals of a
// download whose transfer has already ended.
bool TransferRegistry::cancel(std::string_view task_id) {
  MutexLock lock(lock_);
  bool found = false;
  for (Slot& slot : slots_) {
    if (!slot.in_use || slot.task_id != task_id) continue;
    slot.state = SlotState::kCanceled;
    found = true;
  }
  drop_approvals_of(task_id);
  return found;
}

// Unlike stop, this overwrites an aborted state with canceled. It clears every approval, not only
// those of running tasks.
void TransferRegistry::cancel_all() {
  MutexLock lock(lock_);
  for (Slot& slot : slots_) {
    if (slot.in_use) slot.state = SlotState::kCanceled;
  }
  for (Approval& approval : approvals_) approval = Approval{};
}

// Canceled slots keep that state, so a transfer canceled just before the connection loss still
// ends as canceled.
void TransferRegistry::abort_all() {
  MutexLock lock(lock_);
  for (Slot& slot : slots_) {
    if (slot.in_use && slot.state != SlotState::kCanceled) slot.state = SlotState::kAborted;
  }
  for (Approval& approval : approvals_) approval = Approval{};
}

// Counts occupied slots whatever their state, so a transfer that was canceled or aborted but has
// not yet called release still counts.
int TransferRegistry::count_running() const {
  MutexLock lock(lock_);
  int count = 0;
  for (const Slot& slot : slots_) count += slot.in_use ? 1 : 0;
  return count;
}

bool TransferRegistry::has_approval(std::string_view task_id, std::string_view path) {
  MutexLock lock(lock_);
  for (const Approval& approval : approvals_) {
    if (approval.in_use && approval.task_id == task_id && approval.path == path) return true;
  }
  return false;
}

// The counter advances even on a refresh. With all 16 entries in use, the lowest stamp loses: if
// the entries hold stamps 5, 9 and higher, a new pair takes the entry stamped 5.
void TransferRegistry::record_approval(std::string_view task_id, std::string_view path) {
  MutexLock lock(lock_);
  const uint64_t stamp = ++use_counter_;
  Approval* target = nullptr;
  for (Approval& approval : approvals_) {
    if (approval.in_use && approval.task_id == task_id && approval.path == path) {
      approval.stamp = stamp;
      return;
    }
  }
  for (Approval& approval : approvals_) {
    if (!approval.in_use) {
      target = &approval;
      break;
    }
  }
  if (target == nullptr) {
    target = &approvals_[0];
    for (Approval& approval : approvals_) {
      if (approval.stamp < target->stamp) target = &approval;
    }
  }
  *target = Approval{true, std::string(task_id), std::string(path), stamp};
}

void TransferRegistry::drop_approvals(std::string_view task_id, std::string_view path) {
  MutexLock lock(lock_);
  for (Approval& approval : approvals_) {
    if (approval.in_use && approval.task_id == task_id && approval.path == path) approval = Approval{};
  }
}

void TransferRegistry::drop_all_approvals() {
  MutexLock lock(lock_);
  for (Approval& approval : approvals_) approval = Approval{};
}

void TransferRegistry::drop_approvals_of(std::string_view task_id) {
  for (Approval& approval : approvals_) {
    if (approval.in_use && approval.task_id == task_id) approval = Approval{};
  }
}

// Any entry for the path is cleared first, so each path holds at most one ETag, and an empty etag
// only forgets. The search stops at the first free entry; until one is found it tracks the lowest
// stamp, so in a full table the least recently stored ETag is replaced.
void TransferRegistry::remember_etag(std::string_view part_path, std::string_view etag) {
  MutexLock lock(lock_);
  for (Etag& entry : etags_) {
    if (!entry.part_path.empty() && entry.part_path == part_path) entry = Etag{};
  }
  if (etag.empty()) return;
  Etag* target = &etags_[0];
  for (Etag& entry : etags_) {
    if (entry.part_path.empty()) {
      target = &entry;
      break;
    }
    if (entry.stamp < target->stamp) target = &entry;
  }
  *target = Etag{std::string(part_path), std::string(etag), ++use_counter_};
}

std::optional<std::string> TransferRegistry::etag_of(std::string_view part_path) {
  MutexLock lock(lock_);
  for (const Etag& entry : etags_) {
    if (!entry.part_path.empty() && entry.part_path == part_path) return entry.etag;
  }
  return std::nullopt;
}

}  // namespace tolvex
