// Which parts of a stream frame changed since the previous one: 64 × 64
// tiles compared, changed tiles merged into rectangles. Pure functions;
// any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "screen/image.h"

namespace tolvex {

inline constexpr int32_t kFrameTile = 64;
inline constexpr size_t kFrameMaxRects = 32;

struct FrameRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const FrameRect&) const = default;
};

enum class FrameChange { kUnchanged, kDelta, kKey };

struct FrameDiff {
  FrameChange change = FrameChange::kKey;
  std::vector<FrameRect> rects;  // for kDelta, in pixels
};

// previous and current have the same size. Changed tiles are found row of
// tiles by row of tiles; adjacent ones form a run; a run whose first and
// last tile columns match a rectangle that ended in the row above extends it
// downward, else starts a new one. More than 32 rectangles, or more than
// half of all tiles changed, gives kKey.
FrameDiff frame_diff(const Image& previous, const Image& current);

}  // namespace tolvex
