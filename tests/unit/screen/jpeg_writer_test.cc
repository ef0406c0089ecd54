// Byte stuffing of entropy-coded data: every 0xFF the bit packer emits is
// followed by 0x00, also the last, padded byte, or a decoder reads a marker.
#include "screen/jpeg_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvex::jpeg {
namespace {

struct Bits {
  uint32_t value;
  int length;
};

std::vector<uint8_t> pack(std::initializer_list<Bits> bits) {
  JpegWriter out;
  EXPECT_TRUE(out.reserve(256));
  for (const Bits& b : bits) out.put_bits(b.value, b.length);
  out.flush_bits();
  return out.take();
}

TEST(JpegWriter, StuffsEveryFfByte) {
  struct Row {
    const char* name;
    std::vector<uint8_t> got;
    std::vector<uint8_t> want;
  } rows[] = {
      {"padding completes an 0xFF", pack({{0x7F, 7}}), {0xFF, 0x00}},
      {"padding of a short tail", pack({{0x1, 1}}), {0xFF, 0x00}},
      {"padding after a zero bit", pack({{0x0, 1}}), {0x7F}},
      {"whole 0xFF byte in the flush", pack({{0xFF, 8}}), {0xFF, 0x00}},
      {"0xFF inside a full word", pack({{0x12FF3456, 32}}), {0x12, 0xFF, 0x00, 0x34, 0x56}},
      {"word without 0xFF", pack({{0x01020304, 32}}), {0x01, 0x02, 0x03, 0x04}},
      {"0xFF across a value boundary", pack({{0xF, 4}, {0xF, 4}, {0x0, 4}}), {0xFF, 0x00, 0x0F}},
      {"word then padded 0xFF", pack({{0xFFFFFFFF, 32}, {0x3, 2}}),
       {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

}  // namespace
}  // namespace tolvex::jpeg
