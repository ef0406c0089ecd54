// The marker segments around the entropy-coded data of a baseline JPEG file:
// SOI, a JFIF 1.01 APP0 (1:1 aspect, no thumbnail), the two quantisation
// tables, SOF0 for three components, the four standard Huffman tables, SOS,
// and finally EOI.
//
// Pure writing into a caller's writer: any thread, one writer per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "screen/jpeg_writer.h"

namespace tolvex::jpeg {

struct FrameHeader {
  uint16_t width = 0;
  uint16_t height = 0;
  bool subsampled = false;                 // Y sampled 2 × 2 against the chroma
  std::array<uint8_t, 64> luma_quant{};    // natural order
  std::array<uint8_t, 64> chroma_quant{};  // natural order
};

// Room write_headers needs at most.
inline constexpr size_t kHeaderBytes = 1024;

// Everything from SOI to the end of SOS.
void write_headers(JpegWriter& out, const FrameHeader& header);

// Needs 2 bytes of room.
void write_end(JpegWriter& out);

}  // namespace tolvex::jpeg
