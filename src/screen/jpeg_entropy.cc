#include "screen/jpeg_entropy.h"

#include <cstdlib>

namespace tolvex::jpeg {

namespace {

constexpr uint8_t kEndOfBlock = 0x00;
constexpr uint8_t kZeroRun16 = 0xF0;
// Baseline AC size categories stop at 10 bits; 8-bit samples never get
// there, but a coefficient must never index past the code tables.
constexpr int kMaxAc = 1023;

inline int bit_length(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

// The symbol's code followed by `size` bits of value (negative values as
// value − 1, per T.81 F.1.2.1), in one write.
inline void put_coded(JpegWriter& out, const HuffmanCodes& codes, uint8_t symbol, int value,
                      int size) {
  const uint32_t extra = uint32_t(value < 0 ? value - 1 : value) & ((1u << size) - 1);
  out.put_bits(uint32_t(codes.code[symbol]) << size | extra, codes.length[symbol] + size);
}

}  // namespace

void encode_block(JpegWriter& out, const int16_t zigzag[64], uint64_t ac_nonzero,
                  BlockCoder& coder) {
  const int diff = zigzag[0] - coder.last_dc;
  coder.last_dc = zigzag[0];
  const int dc_size = bit_length(uint32_t(std::abs(diff)));
  put_coded(out, *coder.dc, uint8_t(dc_size), diff, dc_size);

  int previous = 0;
  for (uint64_t left = ac_nonzero; left != 0; left &= left - 1) {
    const int k = __builtin_ctzll(left);
    int run = k - previous - 1;
    previous = k;
    for (; run > 15; run -= 16) put_coded(out, *coder.ac, kZeroRun16, 0, 0);
    int v = zigzag[k];
    if (v > kMaxAc) v = kMaxAc;
    if (v < -kMaxAc) v = -kMaxAc;
    const int size = bit_length(uint32_t(std::abs(v)));
    put_coded(out, *coder.ac, uint8_t(run << 4 | size), v, size);
  }
  if (previous < 63) put_coded(out, *coder.ac, kEndOfBlock, 0, 0);
}

}  // namespace tolvex::jpeg
