// The running object-storage transfers and the approvals of chunked
// downloads, one table per agent.
//
// 32 task slots: a transfer registers before its first request and frees
// its slot when it ends; the worker reads its slot's state at every body
// and progress callback, so a cancel or an abort from another thread stops
// it within one callback. 16 approvals: a chunked download the person
// approved once passes its later pieces without asking again; the oldest
// approval gives way to a new one.
//
// Besides, the ETag that started each single-shot part is remembered, so a
// resume asks for the rest of that very object only (If-Range) and a changed
// object starts over instead of being spliced onto the old bytes.
//
// Threads: every method from any thread; one lock, held only for the
// bookkeeping itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace tolvex {

inline constexpr int kTransferSlots = 32;
inline constexpr int kDownloadApprovals = 16;
inline constexpr size_t kTaskIdMax = 127;  // a longer task ID is refused
inline constexpr int kRememberedEtags = 32;

enum class SlotState : int {
  kRunning = 0,
  kCanceled = 1,
  kAborted = 2,  // the connection was lost: the part stays for a resume
};

class TransferRegistry {
 public:
  // The first free slot; none when all 32 are in use. Duplicate IDs are
  // allowed: a cancel reaches every slot of the ID.
  std::optional<int> register_task(std::string_view task_id) TVX_EXCLUDES(lock_);
  void release(int slot) TVX_EXCLUDES(lock_);
  SlotState state(int slot) const TVX_EXCLUDES(lock_);
  // Sets the state of a running slot; a slot that already stopped keeps
  // the first reason.
  void stop(int slot, SlotState why) TVX_EXCLUDES(lock_);

  // Every slot of the ID becomes canceled and the ID's approvals are
  // dropped; whether a slot of the ID was in use.
  bool cancel(std::string_view task_id) TVX_EXCLUDES(lock_);
  // Mode change, refused key, identity reset, stop and shutdown.
  void cancel_all() TVX_EXCLUDES(lock_);
  // The connection was lost: every slot not canceled becomes aborted.
  void abort_all() TVX_EXCLUDES(lock_);
  int count_running() const TVX_EXCLUDES(lock_);

  bool has_approval(std::string_view task_id, std::string_view path) TVX_EXCLUDES(lock_);
  // Refreshes an existing approval, else takes a free slot or the oldest.
  void record_approval(std::string_view task_id, std::string_view path) TVX_EXCLUDES(lock_);
  void drop_approvals(std::string_view task_id, std::string_view path) TVX_EXCLUDES(lock_);
  void drop_all_approvals() TVX_EXCLUDES(lock_);

  // The ETag of the response that started the part at part_path (empty to
  // forget it); the remembered one, or none.
  void remember_etag(std::string_view part_path, std::string_view etag) TVX_EXCLUDES(lock_);
  std::optional<std::string> etag_of(std::string_view part_path) TVX_EXCLUDES(lock_);

 private:
  struct Slot {
    bool in_use = false;
    std::string task_id;
    SlotState state = SlotState::kRunning;
  };
  struct Approval {
    bool in_use = false;
    std::string task_id;
    std::string path;
    uint64_t stamp = 0;
  };
  struct Etag {
    std::string part_path;  // empty: free
    std::string etag;
    uint64_t stamp = 0;
  };

  void drop_approvals_of(std::string_view task_id) TVX_REQUIRES(lock_);

  mutable Mutex lock_;
  std::array<Slot, kTransferSlots> slots_ TVX_GUARDED_BY(lock_);
  std::array<Approval, kDownloadApprovals> approvals_ TVX_GUARDED_BY(lock_);
  std::array<Etag, kRememberedEtags> etags_ TVX_GUARDED_BY(lock_);
  uint64_t use_counter_ TVX_GUARDED_BY(lock_) = 0;
};

}  // namespace tolvex
