/*
 * Checks the server's update offer and schedules attempts at it. read_update_offer turns the JSON
 * member into an UpdateOffer or a reason it is invalid. UpdateRetry keeps the current offer,
 * whether an attempt is scheduled or running, and failure counts for one hash, driven by offer,
 * take_due and finish in turn. FailedUpdateList holds given-up hashes in a fixed ring, which offer
 * skips while they remain there.
 */
#include "update/update_offer.h"

#include <algorithm>

#include "base/format.h"

namespace tolvex {
namespace {

// take_due never reports a longer wait, even with nothing scheduled.
constexpr int64_t kWaitCapMs = 60000;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// A member that is absent or null counts as missing.
const json_value* present(const json_value* object, std::string_view key) {
  const json_value* v = json_get(object, key);
  return v && !v->is_null() ? v : nullptr;
}

// Rounds to the nearest second: 29500 ms gives "30", 29499 gives "29".
std::string rounded_seconds(int64_t ms) { return std::to_string((ms + 500) / 1000); }

}  // namespace

bool is_update_file_name(std::string_view name) {
  // A leading dot refuses ".", ".." and hidden names, and the allowed characters leave no room for
  // '/'.
  if (name.empty() || name.size() > kUpdateFileNameMax || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), name_char);
}

bool is_lower_hex_sha256(std::string_view text) {
  return text.size() == 64 && is_lower_hex(text);
}

OfferReading read_update_offer(const json_value* member) {
  OfferReading out;
  // An absent or null member returns out untouched: neither an offer nor a reason.
  if (!member || member->is_null()) return out;
  if (!member->is_object()) {
    out.invalid = "update 不是对象";
    return out;
  }
  const json_value* file = present(member, "file");
  const json_value* sha = present(member, "sha256");
  const json_value* size = present(member, "size");
  // Checks run in order and only the first problem is reported.
  if (!file || !sha || !size) {
    out.invalid = "update 缺少 file / sha256 / size";
  } else if (!file->is_string() || file->had_nul() || !is_update_file_name(file->text())) {
    out.invalid = "update.file 不是合法的文件名";
  } else if (!sha->is_string() || sha->had_nul() || !is_lower_hex_sha256(sha->text())) {
    out.invalid = "update.sha256 不是 64 位小写十六进制";
  } else if (!size->is_integer() || size->int_value() < 1 || size->int_value() > kUpdateSizeMax) {
    out.invalid = "update.size 不在允许的范围内";
  } else {
    out.offer = UpdateOffer{std::string(file->text()), std::string(sha->text()), size->int_value()};
  }
  return out;
}

int64_t update_retry_delay_ms(int temporary_failures, uint32_t r) {
  const int64_t base = temporary_failures <= 1   ? 30000
                       : temporary_failures == 2 ? 120000
                       : temporary_failures == 3 ? 600000
                                                 : 1800000;
  // The factor spans 80 to 120 percent; the second failure with r = 100 gives 100 % 41 = 18, so
  // 120000 * 98 / 100 = 117600 ms. Counts of zero or less use the first base.
  return base * (80 + int64_t(r % 41)) / 100;
}

bool FailedUpdateList::add(std::string_view hash) {
  if (contains(hash)) return false;
  // Once the ring is full, next_ points at the oldest entry, which is overwritten here.
  slots_[next_] = std::string(hash);
  next_ = (next_ + 1) % kFailedUpdateSlots;
  count_ = std::min(count_ + 1, kFailedUpdateSlots);
  return true;
}

bool FailedUpdateList::contains(std::string_view hash) const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const std::string& slot) { return !slot.empty() && slot == hash; });
}

std::vector<std::string> FailedUpdateList::oldest_first() const {
  std::vector<std::string> out;
  // Before the ring fills the oldest is slot 0, afterwards next_; with 4 slots and 6 adds next_ is
  // 2 and the order is slots 2, 3, 0, 1.
  const size_t first = count_ < kFailedUpdateSlots ? 0 : next_;
  for (size_t i = 0; i < count_; ++i) out.push_back(slots_[(first + i) % kFailedUpdateSlots]);
  return out;
}

void UpdateRetry::retry_hash(const std::string& hash) {
  // Only a different hash resets both counts, so failures of one version add up across attempts.
  if (hash == retry_hash_) return;
  retry_hash_ = hash;
  temporary_failures_ = 0;
  bad_downloads_ = 0;
}

bool UpdateRetry::offer(const std::optional<UpdateOffer>& offer, int64_t now_ms) {
  // An offer of the running version or of a listed hash counts as none: scheduling stops, though a
  // running attempt goes on.
  if (offer && offer->sha256 != running_sha256_ && !failed_.contains(offer->sha256)) {
    current_ = offer;
    offered_ = true;
    // Every announcement that still offers a version starts its retries
    // afresh; a running attempt schedules its successor when it ends.
    if (!in_progress_) {
      retry_hash(offer->sha256);
      // retry_hash keeps the counts for an unchanged hash, so the temporary count is cleared here
      // by hand, while bad_downloads_ survives a repeated announcement.
      temporary_failures_ = 0;
      scheduled_ = true;
      next_attempt_ms_ = now_ms;
    }
  } else {
    offered_ = false;
    scheduled_ = false;
  }
  return scheduled_;
}

std::optional<UpdateOffer> UpdateRetry::take_due(int64_t now_ms, int64_t* wait_ms) {
  // in_progress_ stops further takes until finish.
  if (offered_ && scheduled_ && !in_progress_ && now_ms >= next_attempt_ms_) {
    in_progress_ = true;
    scheduled_ = false;
    *wait_ms = 0;
    return current_;
  }
  *wait_ms = scheduled_ && offered_ ? std::clamp<int64_t>(next_attempt_ms_ - now_ms, 0, kWaitCapMs) : kWaitCapMs;
  return std::nullopt;
}

UpdateRetry::Finish UpdateRetry::finish(const std::string& hash, UpdateOutcome outcome,
                                        const std::string& reason, int64_t now_ms, uint32_t r) {
  Finish out;
  in_progress_ = false;
  retry_hash(hash);
  bool gave_up = false;
  bool entered_list = false;
  bool retryable = false;
  switch (outcome) {
    case UpdateOutcome::kTemporary:
      // A temporary failure breaks a run of bad files, so only consecutive ones count.
      bad_downloads_ = 0;
      ++temporary_failures_;
      retryable = true;
      break;
    case UpdateOutcome::kBadFile:
      // Post-increment: the first two bad files (counts 0 and 1) are retried, the third is given
      // up and listed, matching the 3 in the notice.
      if (bad_downloads_++ >= 2) {
        entered_list = failed_.add(hash);
        gave_up = true;
      } else {
        ++temporary_failures_;
        retryable = true;
      }
      break;
    case UpdateOutcome::kPermanent:
      entered_list = failed_.add(hash);
      gave_up = true;
      break;
    case UpdateOutcome::kRefused:
      // The hash is not listed, so a later announcement of it is tried again.
      gave_up = true;
      break;
    case UpdateOutcome::kClosing:
    case UpdateOutcome::kSuccess:
      break;
  }
  // Set only when the hash was newly added to the list.
  if (entered_list) out.persist_hash = hash;

  bool rescheduled = false;
  int64_t delay = 0;
  scheduled_ = false;
  // Another offer arrived during the attempt and is not listed: it is tried at once, with the
  // counts reset for its hash.
  if (offered_ && current_ && current_->sha256 != hash && !failed_.contains(current_->sha256)) {
    retry_hash(current_->sha256);
    scheduled_ = true;
    next_attempt_ms_ = now_ms;
  } else if (offered_ && current_ && current_->sha256 == hash && retryable && !gave_up) {
    delay = update_retry_delay_ms(temporary_failures_, r);
    scheduled_ = true;
    next_attempt_ms_ = now_ms + delay;
    rescheduled = true;
  }

  switch (outcome) {
    case UpdateOutcome::kPermanent:
      out.notice = string_printf("自动更新没有成功：%s，接着用当前版本（这一版不行，这个进程不再试）", reason.c_str());
      break;
    case UpdateOutcome::kRefused:
      out.notice = string_printf("自动更新没有成功：%s；下次连上服务器还给这一版再试，接着用当前版本", reason.c_str());
      break;
    case UpdateOutcome::kBadFile:
    case UpdateOutcome::kTemporary:
      if (gave_up) {
        out.notice = string_printf("自动更新没有成功：%s（连着 %d 次下载到的文件不对，这一版不再试），接着用当前版本",
                                 reason.c_str(), 3);
      } else if (!rescheduled) {
        out.notice = string_printf(
            "自动更新没有成功（临时的）：%s；服务器不再给这一版或换了新版，不按这一版重试，接着用当前版本",
            reason.c_str());
      } else {
        out.notice = string_printf("自动更新没有成功（临时的，第 %d 次）：%s；大约 %s 秒后再试，接着用当前版本",
                                 temporary_failures_, reason.c_str(), rounded_seconds(delay).c_str());
      }
      break;
    case UpdateOutcome::kClosing:
    case UpdateOutcome::kSuccess:
      break;
  }
  return out;
}

}  // namespace tolvex
