// Pictures as the screen code passes them around: 8-bit BGRA pixels, 4 bytes
// per pixel, rows top to bottom. An Image owns its pixels (rows of exactly
// width × 4 bytes); an ImageView borrows any rectangle of pixels with its own
// row stride, so a part of a frame can be scaled or encoded without a copy.
//
// Plain values: no shared state, any thread; a view is valid only while the
// pixels it points to are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvex {

struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // BGRA
};

struct ImageView {
  const uint8_t* pixels = nullptr;  // the top-left pixel; null when there is none
  int32_t width = 0;
  int32_t height = 0;
  size_t stride = 0;  // bytes from one row to the next

  ImageView() = default;
  ImageView(const uint8_t* p, int32_t w, int32_t h, size_t row_stride)
      : pixels(p), width(w), height(h), stride(row_stride) {}
  // A whole image; an image whose buffer is shorter than its size claims is
  // seen as having no pixels.
  ImageView(const Image& image);  // NOLINT: implicit like std::string_view

  // Has at least one pixel and rows wide enough for its width.
  bool usable() const;
  const uint8_t* row(int32_t y) const { return pixels + size_t(y) * stride; }
};

// Bytes of a width × height BGRA buffer; 0 when either side is below 1 or the
// size does not fit in memory at all.
size_t image_byte_size(int32_t width, int32_t height);

// A width × height image with unspecified pixel values; false when the size is
// unusable or the memory cannot be had.
bool image_allocate(Image& image, int32_t width, int32_t height);

}  // namespace tolvex
