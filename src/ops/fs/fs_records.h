// The two kinds of standing records the file operations keep per agent,
// guarded by the consent module's grant lock (with its grant generation):
//
//   access records  one per sequential stream (8, least recently used
//                   replaced), so a file read or written in 1 MiB chunks
//                   gives one activity notice, and another every 5 minutes;
//   write grants    made by a write the person confirmed, so the following
//                   chunks of that same file (same device and inode, the
//                   exact next offset, within 2 minutes, 10 for an upload
//                   part, under the same grant generation) pass without a
//                   new question.
//
// The lock is held only for lookups and updates, never across file I/O or a
// question. Any thread.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "consent/consent.h"
#include "sys/fs.h"

namespace tolvex {

class RequestContext;

inline constexpr size_t kAccessRecordCount = 8;
inline constexpr int64_t kStreamGapMs = 30'000;
inline constexpr int64_t kStreamNoticeMs = 300'000;
inline constexpr int64_t kGrantLifetimeMs = 120'000;
inline constexpr int64_t kPartGrantLifetimeMs = 600'000;

enum class AccessKind { kRead = 0, kWrite = 1 };

// What the write being finished was, for grant_update.
enum class GrantKind {
  kNone,          // asked nothing of the grants (full mode, bypass)
  kContinuation,  // rode a grant (token)
  kMayStart,      // confirmed by the person, and of a kind that may start one
};

// A write as the grant checks see it.
struct GrantWrite {
  uint64_t generation = 0;  // taken before the question
  std::string_view path;
  bool truncate = false;
  bool append = false;
  int64_t offset = 0;
  size_t length = 0;  // the payload's size
};

class FsRecords {
 public:
  FsRecords(Consent& consent, Clock& clock) : consent_(consent), clock_(clock) {}
  FsRecords(const FsRecords&) = delete;
  FsRecords& operator=(const FsRecords&) = delete;

  // Whether a request at offset continues a stream of this path and kind
  // (its notice is then left out).
  bool access_begin(std::string_view path, AccessKind kind, int64_t offset) TVX_EXCLUDES(lock());
  // Where the stream goes on (-1: nowhere).
  void access_end(std::string_view path, AccessKind kind, int64_t next) TVX_EXCLUDES(lock());
  // Whether a read or write of a file began or ended within the last
  // window_ms: someone may be in the middle of copying it.
  bool access_active_within(int64_t window_ms) const TVX_EXCLUDES(lock());

  // Whether a grant would let this write pass (no identity known yet).
  bool grant_check(const RequestContext& request, const GrantWrite& write) TVX_EXCLUDES(lock());
  // The same with the identity of the opened file: a match takes the grant
  // and returns its token; an identity that is missing or differs removes
  // the grant. 0 when no grant applies.
  uint64_t grant_take(const RequestContext& request, const GrantWrite& write,
                      std::optional<FileIdentity> identity) TVX_EXCLUDES(lock());
  // After the write: renews, ends or starts a grant (see the .cc), then
  // removes expired free grants.
  void grant_update(const RequestContext& request, const GrantWrite& write, GrantKind kind,
                    std::optional<FileIdentity> identity, uint64_t token, size_t written,
                    bool part_file) TVX_EXCLUDES(lock());

  // Drops the grants for a path, and (when given) for a file identity.
  void drop_grants(std::string_view path, std::optional<FileIdentity> identity = std::nullopt)
      TVX_EXCLUDES(lock());
  void drop_all_grants() TVX_EXCLUDES(lock());
  // The grant generation moved: every grant goes, every stream ends.
  void revoke() TVX_EXCLUDES(lock());

  size_t grant_count() const TVX_EXCLUDES(lock());

 private:
  struct Access {
    std::string path;
    AccessKind kind = AccessKind::kRead;
    int64_t next = -1;
    int64_t last_ms = 0;
    int64_t stream_start_ms = 0;
    uint64_t stamp = 0;
    bool used = false;
    int64_t active_ms = 0;  // the latest begin or end
  };
  struct Grant {
    std::string path;
    FileIdentity identity;
    uint64_t generation = 0;
    uint64_t token = 0;  // 0: free
    int64_t next = 0;
    int64_t expiry_ms = 0;
  };

  Mutex& lock() const { return consent_.grant_lock(); }
  int64_t now() const { return clock_.monotonic_ms(); }
  Access& access_slot(std::string_view path, AccessKind kind) TVX_REQUIRES(lock());
  bool grant_matches(const Grant& grant, const RequestContext& request, const GrantWrite& write) const
      TVX_REQUIRES(lock());
  void drop_locked(std::string_view path, std::optional<FileIdentity> identity) TVX_REQUIRES(lock());

  Consent& consent_;
  Clock& clock_;
  Access access_[kAccessRecordCount] TVX_GUARDED_BY(lock());
  uint64_t access_counter_ TVX_GUARDED_BY(lock()) = 0;
  std::list<Grant> grants_ TVX_GUARDED_BY(lock());  // newest first
  uint64_t token_counter_ TVX_GUARDED_BY(lock()) = 0;
};

}  // namespace tolvex
