// The output ring: what a reader at any offset gets back after any pattern
// of writes, checked against the plain list of every byte ever written.
#include "base/output_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvex {
namespace {

std::vector<uint8_t> bytes_from(uint64_t first, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((first + i) * 7 % 251);
  return out;
}

// A ring of 8 bytes written in pieces; every offset is read with every
// limit and compared with the written stream.
TEST(OutputRing, EveryOffsetReadsWhatWasWrittenThere) {
  struct Case {
    const char* what;
    std::vector<size_t> writes;
  };
  const Case cases[] = {
      {"nothing written", {}},
      {"less than the ring", {3, 2}},
      {"exactly the ring", {8}},
      {"wrapping in small pieces", {3, 3, 3, 3, 3}},
      {"one write longer than the ring", {21}},
      {"a long write after a wrap", {5, 13, 1}},
      {"empty writes in between", {0, 4, 0, 9, 0}},
  };
  for (const Case& c : cases) {
    OutputRing ring(8);
    std::vector<uint8_t> stream;
    for (size_t n : c.writes) {
      const std::vector<uint8_t> piece = bytes_from(stream.size(), n);
      ring.append(piece);
      stream.insert(stream.end(), piece.begin(), piece.end());
    }
    const uint64_t total = stream.size();
    ASSERT_EQ(ring.total(), total) << c.what;
    ASSERT_EQ(ring.oldest(), total > 8 ? total - 8 : 0) << c.what;
    for (uint64_t offset = 0; offset <= total; ++offset) {
      for (size_t max : {size_t{0}, size_t{1}, size_t{5}, size_t{8}, size_t{100}}) {
        std::vector<uint8_t> out = {0xEE};  // copy_out appends
        const uint64_t start = ring.copy_out(offset, max, out);
        EXPECT_EQ(start, std::max<uint64_t>(offset, ring.oldest())) << c.what << " at " << offset;
        const size_t n = std::min<uint64_t>(max, total - start);
        EXPECT_EQ(ring.available_from(offset), total - start);
        std::vector<uint8_t> expected = {0xEE};
        expected.insert(expected.end(), stream.begin() + static_cast<std::ptrdiff_t>(start),
                        stream.begin() + static_cast<std::ptrdiff_t>(start + n));
        EXPECT_EQ(out, expected) << c.what << " at " << offset << " max " << max;
      }
    }
  }
}

// 3 MiB through the real ring: a read at 0 starts 1 MiB before the end.
TEST(OutputRing, AFullSizeRingKeepsTheLastMebibyte) {
  OutputRing ring;
  ASSERT_EQ(ring.capacity(), kOutputRingSize);
  for (uint64_t written = 0; written < 3 * kOutputRingSize; written += 65536) {
    ring.append(bytes_from(written, 65536));
  }
  EXPECT_EQ(ring.total(), 3 * kOutputRingSize);
  EXPECT_EQ(ring.read_start(0), 2 * kOutputRingSize);
  std::vector<uint8_t> out;
  EXPECT_EQ(ring.copy_out(0, 262144, out), 2 * kOutputRingSize);
  EXPECT_EQ(out, bytes_from(2 * kOutputRingSize, 262144));
  out.clear();
  EXPECT_EQ(ring.copy_out(ring.total(), 262144, out), ring.total());
  EXPECT_TRUE(out.empty()) << "a read at the total has nothing yet";
}

}  // namespace
}  // namespace tolvex
