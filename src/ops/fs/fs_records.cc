/*
 * Keeps the agent's access records and write grants, each call taking the consent module's grant
 * lock. access_begin and access_end bracket one read or write: begin tells whether the request
 * continues a stream (same path and kind, the recorded next offset, within the gap) so its notice
 * can be left out, and end records where the stream may go on. Grants follow a check, take, update
 * order: grant_check looks without the file's identity, grant_take binds a grant to the opened
 * file and hands out a token, and grant_update, after the write, renews, ends or starts one.
 */
#include "ops/fs/fs_records.h"

#include "rpc/request.h"

namespace tolvex {

// Returns the record for this path and kind, or claims one: the first unused slot, else the one
// with the smallest stamp, the least recently used.
FsRecords::Access& FsRecords::access_slot(std::string_view path, AccessKind kind) {
  Access* oldest = nullptr;
  for (Access& a : access_) {
    if (a.used && a.kind == kind && a.path == path) return a;
  }
  for (Access& a : access_) {
    if (!a.used) {
      oldest = &a;
      break;
    }
    if (oldest == nullptr || a.stamp < oldest->stamp) oldest = &a;
  }
  *oldest = Access{std::string(path), kind, -1, 0, 0, 0, true};
  oldest->last_ms = -1;  // new: no stream to continue
  return *oldest;
}

bool FsRecords::access_begin(std::string_view path, AccessKind kind, int64_t offset) {
  MutexLock held(lock());
  Access& a = access_slot(path, kind);
  const int64_t t = now();
  a.stamp = ++access_counter_;
  a.active_ms = t;
  const bool fresh = a.last_ms < 0;
  // Worked case: access_end recorded next 1048576 at t=1000; a begin at offset 1048576 at t=20000
  // continues, one at t=40000 does not.
  const bool continues = !fresh && offset > 0 && offset == a.next && t - a.last_ms <= kStreamGapMs;
  // Cleared until access_end sets it again, so a request that never reaches access_end leaves
  // nothing for a later one to continue.
  a.next = -1;
  if (continues && t - a.stream_start_ms <= kStreamNoticeMs) return true;
  // A new stream, or one whose notice is five minutes old: notice again.
  a.stream_start_ms = t;
  return false;
}

void FsRecords::access_end(std::string_view path, AccessKind kind, int64_t next) {
  MutexLock held(lock());
  for (Access& a : access_) {
    if (a.used && a.kind == kind && a.path == path) {
      a.next = next;
      a.last_ms = now();
      a.active_ms = a.last_ms;
      a.stamp = ++access_counter_;
      return;
    }
  }
}

// Strict: a record last active exactly window_ms ago does not count.
bool FsRecords::access_active_within(int64_t window_ms) const {
  MutexLock held(lock());
  const int64_t t = now();
  for (const Access& a : access_) {
    if (a.used && t - a.active_ms < window_ms) return true;
  }
  return false;
}

// A grant applies only while free (token 0), under the write's and the current generation, at
// exactly its next offset, unexpired, for a request not cancelled.
bool FsRecords::grant_matches(const Grant& grant, const RequestContext& request,
                              const GrantWrite& write) const {
  return grant.token == 0 && grant.generation == write.generation &&
         grant.generation == consent_.grant_generation_locked() && grant.next == write.offset &&
         grant.expiry_ms > now() && !request.cancelled();
}

namespace {

// Only a non-empty chunk at a positive offset, neither truncating nor appending, can continue a
// grant.
bool may_ride(const GrantWrite& write) {
  return write.length > 0 && write.offset > 0 && !write.truncate && !write.append;
}

}  // namespace

bool FsRecords::grant_check(const RequestContext& request, const GrantWrite& write) {
  if (!may_ride(write)) return false;
  MutexLock held(lock());
  for (const Grant& g : grants_) {
    // Only the first grant for the path is tested; the list is newest first.
    if (g.path == write.path) return grant_matches(g, request, write);
  }
  return false;
}

uint64_t FsRecords::grant_take(const RequestContext& request, const GrantWrite& write,
                               std::optional<FileIdentity> identity) {
  if (!may_ride(write)) return 0;
  MutexLock held(lock());
  for (auto it = grants_.begin(); it != grants_.end(); ++it) {
    if (it->path != write.path) continue;
    if (!grant_matches(*it, request, write)) return 0;
    if (!identity || *identity != it->identity) {
      grants_.erase(it);  // the file at this name is not the one the person approved
      return 0;
    }
    // A non-zero token marks the grant as held, so a second write at the same offset fails
    // grant_matches until grant_update frees it.
    it->token = ++token_counter_;
    return it->token;
  }
  return 0;
}

// A write is complete when it wrote everything under an unchanged
// generation, for a request still wanted. A continuation that was not
// complete ends its grant; one that was moves it on. A confirmed write that
// may start a grant replaces whatever grants the path or file had.
void FsRecords::grant_update(const RequestContext& request, const GrantWrite& write,
                             GrantKind kind, std::optional<FileIdentity> identity, uint64_t token,
                             size_t written, bool part_file) {
  MutexLock held(lock());
  const int64_t t = now();
  const bool complete = write.generation == consent_.grant_generation_locked() &&
                        !request.cancelled() && written == write.length && write.length != 0;
  const int64_t expiry = t + (part_file ? kPartGrantLifetimeMs : kGrantLifetimeMs);
  if (kind == GrantKind::kContinuation) {
    for (auto it = grants_.begin(); it != grants_.end(); ++it) {
      // A token of 0 never identifies a held grant.
      if (it->token != token || token == 0) continue;
      if (!complete) {
        grants_.erase(it);
      } else {
        // Worked case: offset 1048576 with 1048576 bytes written moves next to 2097152, and the
        // expiry is renewed.
        it->next = write.offset + int64_t(written);
        it->expiry_ms = expiry;
        it->token = 0;
      }
      break;
    }
  } else if (kind == GrantKind::kMayStart && identity) {
    // Any grant of this path or of this file goes before a new one starts.
    drop_locked(write.path, identity);
    if (complete) {
      grants_.push_front(Grant{std::string(write.path), *identity, write.generation, 0,
                               write.offset + int64_t(written), expiry});
    }
  }
  // Held grants are kept even when expired, so their grant_update still finds them.
  grants_.remove_if([t](const Grant& g) { return g.token == 0 && g.expiry_ms <= t; });
}

void FsRecords::drop_locked(std::string_view path, std::optional<FileIdentity> identity) {
  grants_.remove_if(
      [&](const Grant& g) { return g.path == path || (identity && g.identity == *identity); });
}

void FsRecords::drop_grants(std::string_view path, std::optional<FileIdentity> identity) {
  MutexLock held(lock());
  drop_locked(path, identity);
}

void FsRecords::drop_all_grants() {
  MutexLock held(lock());
  grants_.clear();
}

void FsRecords::revoke() {
  MutexLock held(lock());
  grants_.clear();
  // next -1 ends every stream: no later offset, always above 0 for a continuation, can match it.
  for (Access& a : access_) a.next = -1;
}

size_t FsRecords::grant_count() const {
  MutexLock held(lock());
  return grants_.size();
}

}  // namespace tolvex
