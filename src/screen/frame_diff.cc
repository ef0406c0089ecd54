#include "screen/frame_diff.h"

#include <algorithm>
#include <cstring>

namespace tolvex {

namespace {

struct TileRect {
  int32_t c0, c1;  // first and last tile column
  int32_t r0, r1;  // first and last tile row
};

bool tile_changed(const Image& a, const Image& b, int32_t col, int32_t row) {
  const int32_t x = col * kFrameTile;
  const int32_t y0 = row * kFrameTile;
  const int32_t w = std::min(kFrameTile, a.width - x);
  const int32_t h = std::min(kFrameTile, a.height - y0);
  const size_t stride = size_t(a.width) * 4;
  for (int32_t y = y0; y < y0 + h; ++y) {
    const size_t at = size_t(y) * stride + size_t(x) * 4;
    if (std::memcmp(a.pixels.data() + at, b.pixels.data() + at, size_t(w) * 4) != 0) return true;
  }
  return false;
}

void add_run(std::vector<TileRect>& rects, int32_t c0, int32_t c1, int32_t row) {
  for (TileRect& r : rects) {
    if (r.r1 == row - 1 && r.c0 == c0 && r.c1 == c1) {
      r.r1 = row;
      return;
    }
  }
  rects.push_back(TileRect{c0, c1, row, row});
}

}  // namespace

FrameDiff frame_diff(const Image& previous, const Image& current) {
  const int32_t cols = (current.width + kFrameTile - 1) / kFrameTile;
  const int32_t rows = (current.height + kFrameTile - 1) / kFrameTile;
  const int64_t total = int64_t(cols) * rows;
  int64_t changed = 0;
  std::vector<TileRect> rects;
  for (int32_t row = 0; row < rows; ++row) {
    int32_t run_start = -1;
    for (int32_t col = 0; col <= cols; ++col) {
      const bool hit = col < cols && tile_changed(previous, current, col, row);
      if (hit) {
        ++changed;
        if (run_start < 0) run_start = col;
      } else if (run_start >= 0) {
        add_run(rects, run_start, col - 1, row);
        run_start = -1;
      }
    }
  }
  FrameDiff diff;
  if (changed == 0) {
    diff.change = FrameChange::kUnchanged;
    return diff;
  }
  if (rects.size() > kFrameMaxRects || changed * 2 > total) return diff;
  diff.change = FrameChange::kDelta;
  for (const TileRect& r : rects) {
    const int32_t x = r.c0 * kFrameTile;
    const int32_t y = r.r0 * kFrameTile;
    diff.rects.push_back(FrameRect{x, y, std::min((r.c1 + 1) * kFrameTile, current.width) - x,
                                   std::min((r.r1 + 1) * kFrameTile, current.height) - y});
  }
  return diff;
}

}  // namespace tolvex
