// Huffman coding of quantised 8 × 8 blocks (baseline, sequential, no restart
// intervals): the DC difference to the component's previous block, then
// run-length/size symbols for the AC coefficients with ZRL and EOB.
//
// A BlockCoder belongs to one component of one encoding; not shared between
// threads.
#pragma once

#include <cstdint>

#include "screen/jpeg_tables.h"
#include "screen/jpeg_writer.h"

namespace tolvex::jpeg {

// Bytes one block may take in the worst case, stuffing included.
inline constexpr size_t kBlockBytes = 512;

struct BlockCoder {
  const HuffmanCodes* dc = nullptr;
  const HuffmanCodes* ac = nullptr;
  int last_dc = 0;
};

// Codes one block given in zig-zag order, whose non-zero AC coefficients are
// the set bits of ac_nonzero (bit k for index k); the writer must have
// kBlockBytes of room.
void encode_block(JpegWriter& out, const int16_t zigzag[64], uint64_t ac_nonzero,
                  BlockCoder& coder);

}  // namespace tolvex::jpeg
