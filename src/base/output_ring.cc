#include "base/output_ring.h"

#include <algorithm>
#include <cstring>

namespace tolvex {

OutputRing::OutputRing(size_t capacity) : buffer_(capacity) {}

void OutputRing::append(std::span<const uint8_t> bytes) {
  const size_t size = capacity();
  if (size == 0) return;
  // Of a write longer than the ring only its tail can survive.
  const size_t skipped = bytes.size() > size ? bytes.size() - size : 0;
  uint64_t at = total_ + skipped;
  for (std::span<const uint8_t> rest = bytes.subspan(skipped); !rest.empty();) {
    const size_t pos = static_cast<size_t>(at % size);
    const size_t n = std::min(rest.size(), size - pos);
    std::memcpy(buffer_.data() + pos, rest.data(), n);
    rest = rest.subspan(n);
    at += n;
  }
  total_ += bytes.size();
}

uint64_t OutputRing::copy_out(uint64_t offset, size_t max, std::vector<uint8_t>& out) const {
  const uint64_t start = read_start(offset);
  const size_t size = capacity();
  size_t left = static_cast<size_t>(std::min<uint64_t>(max, total_ - start));
  out.reserve(out.size() + left);
  for (uint64_t at = start; left > 0;) {
    const size_t pos = static_cast<size_t>(at % size);
    const size_t n = std::min(left, size - pos);
    out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos),
               buffer_.begin() + static_cast<std::ptrdiff_t>(pos + n));
    left -= n;
    at += n;
  }
  return start;
}

}  // namespace tolvex
