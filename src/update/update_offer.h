// The update offer the server makes in its hello answer, its checks with the
// texts the person sees, and the retry bookkeeping of the updater: which
// offer is due when, how failures are counted, which hashes failed for good
// and what the person is told after an attempt.
//
// Pure values and functions: UpdateRetry is used under the updater's lock;
// times are monotonic milliseconds passed in, so tests drive it directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tolvex {

inline constexpr int64_t kUpdateSizeMax = 67108864;
inline constexpr size_t kUpdateFileNameMax = 128;
inline constexpr size_t kFailedUpdateSlots = 16;

struct UpdateOffer {
  std::string file;    // the name under /download/
  std::string sha256;  // 64 lower-case hex digits
  int64_t size = 0;    // 1 .. kUpdateSizeMax
};

// What the "update" member of the hello answer says: an offer, none (absent
// or null), or an invalid member with the validation text.
struct OfferReading {
  std::optional<UpdateOffer> offer;
  std::string invalid;  // empty unless the member was malformed
};
OfferReading read_update_offer(const json_value* member);

bool is_update_file_name(std::string_view name);
bool is_lower_hex_sha256(std::string_view text);

// The delay before retrying after the temporary_failures-th temporary
// failure (at least 1), with r a random 32-bit number: a base of 30 s, 2 min,
// 10 min, then 30 min, times 0.80 .. 1.20.
int64_t update_retry_delay_ms(int temporary_failures, uint32_t r);

// How one attempt ended.
enum class UpdateOutcome {
  kSuccess,    // switched (the process image was replaced) - never seen on Linux
  kClosing,    // the updater closed or the agent stops
  kTemporary,  // try this version again later
  kBadFile,    // the download was not the offered file
  kPermanent,  // this version cannot work here: never again
  kRefused,    // the server would not give it now: not in this process
};

// Hashes that failed for good: 16 slots, the oldest overwritten in turn.
class FailedUpdateList {
 public:
  // Adds a hash not yet present; false when it was already there.
  bool add(std::string_view hash);
  bool contains(std::string_view hash) const;
  // The hashes, oldest first.
  std::vector<std::string> oldest_first() const;

 private:
  std::array<std::string, kFailedUpdateSlots> slots_;
  size_t next_ = 0;  // the slot written next (the oldest when full)
  size_t count_ = 0;
};

// The retry state of the updater.
class UpdateRetry {
 public:
  explicit UpdateRetry(std::string running_sha256) : running_sha256_(std::move(running_sha256)) {}

  FailedUpdateList& failed() { return failed_; }

  // An announcement with an offer or none; true when an attempt is now
  // scheduled (the worker should run).
  bool offer(const std::optional<UpdateOffer>& offer, int64_t now_ms);

  // The offer to attempt now, marking it in progress; none when nothing is
  // due. *wait_ms gets how long to wait before asking again (at most 60 s).
  std::optional<UpdateOffer> take_due(int64_t now_ms, int64_t* wait_ms);

  // Counts the failures so far for the start notice.
  int temporary_failures() const { return temporary_failures_; }

  struct Finish {
    std::string notice;         // empty: none (success, closing)
    std::string persist_hash;   // a hash that just entered the failed list
  };
  // Records how the attempt on hash ended (reason is the failure text) and
  // schedules what comes next.
  Finish finish(const std::string& hash, UpdateOutcome outcome, const std::string& reason,
                int64_t now_ms, uint32_t r);

  bool in_progress() const { return in_progress_; }
  bool scheduled() const { return scheduled_; }
  int64_t next_attempt_ms() const { return next_attempt_ms_; }
  int bad_downloads() const { return bad_downloads_; }

 private:
  void retry_hash(const std::string& hash);

  const std::string running_sha256_;  // empty when unknown
  FailedUpdateList failed_;
  std::optional<UpdateOffer> current_;
  bool offered_ = false;
  bool scheduled_ = false;
  int64_t next_attempt_ms_ = 0;
  bool in_progress_ = false;
  std::string retry_hash_;
  int temporary_failures_ = 0;
  int bad_downloads_ = 0;
};

}  // namespace tolvex
