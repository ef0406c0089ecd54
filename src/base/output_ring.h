// The output of a terminal session or a background job: a fixed ring of the
// last bytes written, addressed by absolute offsets. The byte with absolute
// offset k lives at k modulo the capacity; the oldest offset still held is
// the total written minus the capacity (0 while less was written), so a
// reader that falls behind, or comes back after a lost connection, continues
// where it was or learns how much it missed.
//
// Not synchronised: the owner guards a ring with its own lock (the terminal
// and job managers with their manager lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvex {

inline constexpr size_t kOutputRingSize = 1048576;

class OutputRing {
 public:
  explicit OutputRing(size_t capacity = kOutputRingSize);

  // Appends bytes; of more than the capacity only the last capacity bytes
  // are kept. The total counts every byte.
  void append(std::span<const uint8_t> bytes);

  // Bytes ever written.
  uint64_t total() const { return total_; }
  // The oldest absolute offset still held.
  uint64_t oldest() const { return total_ > capacity() ? total_ - capacity() : 0; }
  size_t capacity() const { return buffer_.size(); }

  // Where a read asked for at offset starts: offset, or the oldest byte held
  // when offset is older. offset must not be beyond total().
  uint64_t read_start(uint64_t offset) const { return offset < oldest() ? oldest() : offset; }
  // Bytes held from read_start(offset) to the end.
  uint64_t available_from(uint64_t offset) const { return total_ - read_start(offset); }

  // Appends to out up to max bytes starting at read_start(offset); returns
  // the absolute offset of the first byte copied.
  uint64_t copy_out(uint64_t offset, size_t max, std::vector<uint8_t>& out) const;

 private:
  std::vector<uint8_t> buffer_;
  uint64_t total_ = 0;
};

}  // namespace tolvex
