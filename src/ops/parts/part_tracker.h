// The part files the agent has seen, so that those a cut-off transfer left
// behind are deleted: parts of a connection lost more than 10 minutes ago,
// parts idle for 30 minutes, and at the next start the listed parts (and
// stale parts in the attachments folder) that are at least 30 minutes old.
//
// The table (32 entries) has a lock of its own, held only to read or change
// entries: deletions and the list file happen outside it. The list file
// ("tolvex-parts.list" beside the state file) has a second lock so two
// saves never interleave.
//
// Threads: every function from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace tolvex {

inline constexpr int kTrackedParts = 32;
inline constexpr int64_t kPartStartupMinAgeSec = 1800;
inline constexpr int64_t kPartAfterDisconnectMs = 600000;
inline constexpr int64_t kPartIdleMs = 1800000;
inline constexpr int64_t kPartRetryMs = 1000;
inline constexpr char kPartsListName[] = "tolvex-parts.list";

// What part_remove_if_stale did.
enum class PartRemoval {
  kRemoved,  // the file was deleted
  kGone,     // nothing to delete (not a part path, or no such file)
  kKept,     // still there: not a regular file, too young, or unlink failed
};

// Deletes path when it is a part path naming a regular file (lstat) and
// min_age_sec is 0 or the file was last modified at least that long ago
// (and not in the future).
PartRemoval part_remove_if_stale(const std::string& path, int64_t min_age_sec, const Clock& clock);

class PartTracker {
 public:
  struct Options {
    std::string list_path;        // empty: nothing is persisted
    std::string home_dir;         // empty: no attachments folder
    Clock* clock = nullptr;       // system_clock() when null
    std::function<void(const std::string& text)> notice;  // activity_notice when empty
  };

  explicit PartTracker(Options options);
  PartTracker(const PartTracker&) = delete;
  PartTracker& operator=(const PartTracker&) = delete;

  // part_track: the part is alive (a write, a stat, a download). Only part
  // paths are tracked; when the table is full the entry idle longest is
  // replaced (its file is left alone). Saves the list.
  void track(std::string_view path);
  // part_forget: the part was committed, discarded or finished.
  void forget(std::string_view path);
  // The connection was lost: every entry without a mark gets one now.
  void mark_disconnect();
  // parts_cleanup: deletes the due parts (every one when all is set).
  void cleanup(bool all);
  // How long (ms, at least 1) until cleanup(false) has work: when the
  // earliest entry falls due; a second when one is already due (its file
  // could not be deleted and is tried again); never more than the shortest
  // age, so that an entry tracked meanwhile cannot fall due unseen.
  int64_t cleanup_due_in_ms() TVX_EXCLUDES(lock_);
  // parts_startup_cleanup: the listed parts and the attachments folder.
  void startup_cleanup();
  // Whether a tracked part was active within the last window_ms.
  bool active_within(int64_t window_ms);

  // The tracked paths, oldest entry first; for tests.
  std::vector<std::string> tracked();

 private:
  struct Entry {
    std::string path;
    int64_t last_activity = 0;
    int64_t disconnect_mark = 0;  // 0: none
  };

  void save_list();
  void notice(const std::string& text) const;
  bool clear_path(std::string_view path) TVX_EXCLUDES(lock_);

  const std::string list_path_;
  const std::string home_dir_;
  Clock& clock_;
  const std::function<void(const std::string&)> notice_;
  Mutex lock_;
  std::vector<Entry> entries_ TVX_GUARDED_BY(lock_);  // kTrackedParts slots; empty path: free
  Mutex save_lock_;  // before lock_
};

}  // namespace tolvex
