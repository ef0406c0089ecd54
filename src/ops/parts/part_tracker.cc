#include "ops/parts/part_tracker.h"

#include <algorithm>
#include <cstdio>

#include "diag/console.h"
#include "ops/parts/part_names.h"
#include "sys/errors.h"
#include "sys/fs.h"
#include "sys/paths.h"

namespace tolvex {
namespace {

constexpr size_t kAttachmentsListLimit = 2000;

int64_t wall_seconds(const Clock& clock) {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  clock.wall_time(&seconds, &nanoseconds);
  return seconds;
}

}  // namespace

PartRemoval part_remove_if_stale(const std::string& path, int64_t min_age_sec, const Clock& clock) {
  if (!is_part_path(path)) return PartRemoval::kGone;
  Result<FileInfo> info = fs_lstat(path);
  if (!info.ok()) return error_class(info.status()) == kErrNotFound ? PartRemoval::kGone : PartRemoval::kKept;
  if (!info->is_regular()) return PartRemoval::kKept;
  if (min_age_sec != 0) {
    const int64_t now = wall_seconds(clock);
    if (now < info->mtime_sec || now - info->mtime_sec < min_age_sec) return PartRemoval::kKept;
  }
  Status removed = fs_remove_file(path);
  if (removed.ok()) return PartRemoval::kRemoved;
  return error_class(removed) == kErrNotFound ? PartRemoval::kGone : PartRemoval::kKept;
}

PartTracker::PartTracker(Options options)
    : list_path_(std::move(options.list_path)),
      home_dir_(std::move(options.home_dir)),
      clock_(options.clock != nullptr ? *options.clock : system_clock()),
      notice_(std::move(options.notice)),
      entries_(kTrackedParts) {}

void PartTracker::notice(const std::string& text) const {
  if (notice_) {
    notice_(text);
  } else {
    activity_notice("%s", text.c_str());
  }
}

void PartTracker::track(std::string_view path) {
  if (!is_part_path(path)) return;
  const int64_t now = clock_.monotonic_ms();
  {
    MutexLock lock(lock_);
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == path; });
    if (same != entries_.end()) {
      same->last_activity = now;
      same->disconnect_mark = 0;
      return;  // the list already names it
    }
    auto slot = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.path.empty(); });
    if (slot == entries_.end()) {
      slot = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.last_activity < b.last_activity;
      });
    }
    *slot = Entry{std::string(path), now, 0};
  }
  save_list();
}

bool PartTracker::clear_path(std::string_view path) {
  MutexLock lock(lock_);
  bool cleared = false;
  for (Entry& e : entries_) {
    if (!e.path.empty() && e.path == path) {
      e = Entry{};
      cleared = true;
    }
  }
  return cleared;
}

void PartTracker::forget(std::string_view path) {
  if (clear_path(path)) save_list();
}

void PartTracker::mark_disconnect() {
  const int64_t now = clock_.monotonic_ms();
  MutexLock lock(lock_);
  for (Entry& e : entries_) {
    if (!e.path.empty() && e.disconnect_mark == 0) e.disconnect_mark = now;
  }
}

void PartTracker::cleanup(bool all) {
  std::vector<std::string> due;
  {
    const int64_t now = clock_.monotonic_ms();
    MutexLock lock(lock_);
    for (const Entry& e : entries_) {
      if (e.path.empty()) continue;
      const bool lost = e.disconnect_mark != 0 && now - e.disconnect_mark >= kPartAfterDisconnectMs;
      const bool idle = now - e.last_activity >= kPartIdleMs;
      if (all || lost || idle) due.push_back(e.path);
    }
  }
  bool cleared = false;
  for (const std::string& path : due) {
    const PartRemoval removal = part_remove_if_stale(path, 0, clock_);
    if (removal == PartRemoval::kRemoved) notice("[清理] 删除过期/断线残留的临时文件 " + path);
    // A part that could not be deleted stays tracked and is tried again.
    if (removal != PartRemoval::kKept) cleared = clear_path(path) || cleared;
  }
  if (cleared) save_list();
}

int64_t PartTracker::cleanup_due_in_ms() {
  const int64_t now = clock_.monotonic_ms();
  int64_t wait = std::min(kPartAfterDisconnectMs, kPartIdleMs);
  MutexLock lock(lock_);
  for (const Entry& e : entries_) {
    if (e.path.empty()) continue;
    int64_t due = e.last_activity + kPartIdleMs;
    if (e.disconnect_mark != 0) due = std::min(due, e.disconnect_mark + kPartAfterDisconnectMs);
    wait = std::min(wait, due > now ? due - now : kPartRetryMs);
  }
  return wait;
}

void PartTracker::startup_cleanup() {
  if (!list_path_.empty()) {
    if (Result<std::string> text = fs_read_file(list_path_); text.ok()) {
      const int64_t now = clock_.monotonic_ms();
      size_t start = 0;
      while (start <= text->size()) {
        size_t end = text->find_first_of("\r\n", start);
        if (end == std::string::npos) end = text->size();
        const std::string path = text->substr(start, end - start);
        start = end + 1;
        if (path.empty() || !is_part_path(path)) continue;
        const PartRemoval removal = part_remove_if_stale(path, kPartStartupMinAgeSec, clock_);
        if (removal == PartRemoval::kRemoved) notice("[启动清理] 删除过期临时文件 " + path);
        if (removal != PartRemoval::kKept) continue;
        MutexLock lock(lock_);
        const bool listed =
            std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == path; });
        auto slot = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.path.empty(); });
        if (!listed && slot != entries_.end()) *slot = Entry{path, now, 0};
      }
      save_list();
    }
  }
  if (home_dir_.empty()) return;
  const std::string folder = path_join(path_join(home_dir_, "Downloads"), "Tolvex");
  std::vector<std::string> names;
  (void)fs_read_dir(
      folder,
      [&names](const std::string& name, bool is_dir, const FileInfo*) {
        if (!is_dir && is_upload_part_name(name)) names.push_back(name);
      },
      kAttachmentsListLimit);
  int removed = 0;
  for (const std::string& name : names) {
    const std::string path = path_join(folder, name);
    if (path_dir(path) != folder) continue;
    if (part_remove_if_stale(path, kPartStartupMinAgeSec, clock_) == PartRemoval::kRemoved) ++removed;
  }
  if (removed > 0) {
    char count[32];
    std::snprintf(count, sizeof count, "%d", removed);
    notice("[启动清理] 清理 " + folder + " 中的 " + count + " 个过期临时附件文件");
  }
}

bool PartTracker::active_within(int64_t window_ms) {
  const int64_t now = clock_.monotonic_ms();
  MutexLock lock(lock_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return !e.path.empty() && now - e.last_activity < window_ms; });
}

std::vector<std::string> PartTracker::tracked() {
  MutexLock lock(lock_);
  std::vector<std::string> paths;
  for (const Entry& e : entries_) {
    if (!e.path.empty()) paths.push_back(e.path);
  }
  return paths;
}

void PartTracker::save_list() {
  if (list_path_.empty()) return;
  MutexLock save(save_lock_);
  std::string content;
  {
    MutexLock lock(lock_);
    for (const Entry& e : entries_) {
      // A path with a line break would read back as other paths.
      if (!e.path.empty() && is_part_path(e.path) && e.path.find_first_of("\r\n") == std::string::npos) {
        content += e.path + "\n";
      }
    }
  }
  // Failures are not reported: the list only helps the next start clean up.
  if (content.empty()) {
    (void)fs_remove_file(list_path_);
    return;
  }
  if (!fs_mkdir_all(path_dir(list_path_), 0700).ok()) return;
  (void)fs_write_atomic(list_path_, content, 0600);
}

}  // namespace tolvex
