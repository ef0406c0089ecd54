// The output store of one stream of a command: the first 64 KiB and the last
// 64 KiB to 128 KiB of what it wrote, with the count of everything, so a
// command that prints gigabytes costs a fixed amount of memory.
//
// append() runs on the process's output reader thread; text() on the thread
// that owns the command. Both are safe from any thread (one lock each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace tolvex {

class OutCapture {
 public:
  static constexpr size_t kHeadBytes = 65536;
  static constexpr size_t kTailKeep = 65536;
  static constexpr size_t kTailMax = 131072;

  OutCapture() = default;
  OutCapture(const OutCapture&) = delete;
  OutCapture& operator=(const OutCapture&) = delete;

  // out_capture_append: counts every byte; fills the head first, then the
  // tail, which is cut back to its last kTailKeep bytes once it passes
  // kTailMax.
  void append(std::string_view bytes);

  // out_capture_text: the kept bytes as valid UTF-8. When bytes were left
  // out, *truncated is set and the text is the head, the marker
  // "\n\n... [N bytes omitted] ...\n\n" and the tail, each side first cut
  // back to a character boundary.
  std::string text(bool* truncated) const;

  int64_t total() const;

 private:
  mutable Mutex mu_;
  std::string head_ TVX_GUARDED_BY(mu_);
  std::string tail_ TVX_GUARDED_BY(mu_);
  int64_t total_ TVX_GUARDED_BY(mu_) = 0;
};

}  // namespace tolvex
