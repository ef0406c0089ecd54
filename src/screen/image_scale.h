// Resizing of screen pictures before they are encoded (screenshots and stream
// frames asked for at a smaller width).
//
// image_scale is a separable triangle (tent) filter whose support widens with
// the reduction, so text stays legible when a screen is shrunk a lot; it also
// enlarges. image_scale_fast is a fixed-point bilinear shortcut for reductions
// to between half and the whole size, and falls back to image_scale for
// anything else.
//
// Pure functions of their arguments: any thread. Working memory is allocated
// per call; std::nullopt means a side below 1, an unusable source or memory
// that could not be had.
#pragma once

#include <cstdint>
#include <optional>

#include "screen/image.h"

namespace tolvex {

// Rows are scaled first, then columns; the blue, green and red bytes are
// filtered and alpha is set to 255.
std::optional<Image> image_scale(const ImageView& image, int32_t new_width, int32_t new_height);

// All four bytes are interpolated, alpha included.
std::optional<Image> image_scale_fast(const ImageView& image, int32_t new_width,
                                      int32_t new_height);

}  // namespace tolvex
