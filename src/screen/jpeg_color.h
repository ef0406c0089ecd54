// Colour conversion for the JPEG encoder: one MCU row of BGRA pixels at a
// time becomes Y, Cb and Cr sample planes (JFIF equations, rounded to whole
// 8-bit samples, centred on 0), padded to whole MCUs by repeating the last
// column and row, with chroma averaged over 2 × 2 pixels when subsampling.
//
// One strip per encoding; not shared between threads.
#pragma once

#include <cstdint>
#include <memory>

#include "screen/image.h"

namespace tolvex::jpeg {

class ColorStrip {
 public:
  // width: the image width; subsampled: 16-row strips with half-size chroma,
  // else 8-row strips with full-size chroma. False when memory is short.
  bool allocate(int32_t width, bool subsampled);

  // Converts the strip whose first image row is `top`.
  void load(const ImageView& image, int32_t top);

  int32_t mcu_size() const { return subsampled_ ? 16 : 8; }
  int32_t mcu_count() const { return luma_width_ / mcu_size(); }
  const float* luma() const { return y_.get(); }
  size_t luma_stride() const { return size_t(luma_width_); }
  // component 1 is Cb, 2 is Cr.
  const float* chroma(int component) const;
  size_t chroma_stride() const { return size_t(subsampled_ ? luma_width_ / 2 : luma_width_); }

 private:
  void convert_row(const uint8_t* bgra, int32_t width, int32_t row);
  void copy_row(int32_t from, int32_t to);
  void downsample();

  bool subsampled_ = false;
  int32_t luma_width_ = 0;  // padded to whole MCUs
  int32_t rows_ = 0;
  // Every sample is written by load() before it is read.
  std::unique_ptr<float[]> y_, cb_, cr_;        // rows_ × luma_width_
  std::unique_ptr<float[]> cb_half_, cr_half_;  // rows_/2 × luma_width_/2 when subsampled
};

// Copies the 8 × 8 block whose top-left sample is (x, y) into out.
void load_block(const float* plane, size_t stride, int32_t x, int32_t y, float out[64]);

}  // namespace tolvex::jpeg
