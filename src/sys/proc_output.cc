#include "sys/proc_output.h"

#include <algorithm>
#include <cstdio>

#include "sys/proc_text.h"

namespace tolvex {

namespace {

// The head ends where a character may have been split. Cut back to a UTF-8
// boundary; when no short cut gives valid UTF-8, assume a two-byte legacy
// code page (lead bytes 0x81..0xFE) and cut where its characters end.
std::string_view trim_head(std::string_view head) {
  if (head.size() < 2 || utf8_valid(head)) return head;
  for (size_t cut = 1; cut <= 3 && cut < head.size(); ++cut) {
    std::string_view shorter = head.substr(0, head.size() - cut);
    if (utf8_valid(shorter)) return shorter;
  }
  size_t at = 0;
  while (at < head.size()) {
    const auto c = static_cast<unsigned char>(head[at]);
    const size_t step = (c >= 0x81 && c <= 0xFE) ? 2 : 1;
    if (at + step > head.size()) break;
    at += step;
  }
  return head.substr(0, at);
}

// The tail starts where a character may have been split.
std::string_view trim_tail(std::string_view tail) {
  if (utf8_valid(tail)) return tail;
  for (size_t drop = 1; drop <= 3 && drop <= tail.size(); ++drop) {
    if (utf8_valid(tail.substr(drop))) return tail.substr(drop);
  }
  return tail;
}

}  // namespace

void OutCapture::append(std::string_view bytes) {
  MutexLock lock(mu_);
  total_ += int64_t(bytes.size());
  if (head_.size() < kHeadBytes) {
    if (head_.capacity() < kHeadBytes) head_.reserve(kHeadBytes);
    size_t take = std::min(bytes.size(), kHeadBytes - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  tail_.append(bytes);
  if (tail_.size() > kTailMax) tail_.erase(0, tail_.size() - kTailKeep);
}

std::string OutCapture::text(bool* truncated) const {
  MutexLock lock(mu_);
  const int64_t omitted = total_ - int64_t(head_.size() + tail_.size());
  if (omitted <= 0) {
    *truncated = false;
    return output_decode(head_ + tail_);
  }
  *truncated = true;
  char marker[64];
  std::snprintf(marker, sizeof marker, "\n\n... [%lld bytes omitted] ...\n\n", static_cast<long long>(omitted));
  return output_decode(trim_head(head_)) + marker + output_decode(trim_tail(tail_));
}

int64_t OutCapture::total() const {
  MutexLock lock(mu_);
  return total_;
}

}  // namespace tolvex
