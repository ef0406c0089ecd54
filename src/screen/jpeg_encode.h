// Baseline JPEG encoding of screen pictures, for screenshots and for the
// frames and changed rectangles of a screen stream.
//
// JFIF 1.01 file, ITU-T T.81 Annex K quantisation tables scaled by quality,
// the standard Huffman tables, chroma subsampled 2 × 2 at quality 90 and
// below and kept whole above, float AAN DCT, no restart markers.
//
// Pure function of its arguments: any thread, no shared state.
#pragma once

#include <cstdint>
#include <vector>

#include "base/status.h"
#include "screen/image.h"

namespace tolvex {

// The failure texts, which callers put after "jpeg encode: ".
inline constexpr char kJpegEmptyImage[] = "empty image";
inline constexpr char kJpegNoMemory[] = "not enough memory";
inline constexpr char kJpegFailed[] = "encoder failed";

// quality is clamped to 1..100. A side beyond 65,535 pixels cannot be
// expressed in a JPEG frame header and fails with kJpegFailed.
Result<std::vector<uint8_t>> jpeg_encode(const ImageView& image, int quality);

}  // namespace tolvex
