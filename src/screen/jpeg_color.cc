#include "screen/jpeg_color.h"

#include <algorithm>
#include <cstring>

#include "screen/try_resize.h"

namespace tolvex::jpeg {

bool ColorStrip::allocate(int32_t width, bool subsampled) {
  subsampled_ = subsampled;
  const int32_t mcu = mcu_size();
  luma_width_ = int32_t((int64_t(width) + mcu - 1) / mcu * mcu);
  rows_ = mcu;
  const size_t plane = size_t(luma_width_) * size_t(rows_);
  y_ = try_make_scratch<float>(plane);
  cb_ = try_make_scratch<float>(plane);
  cr_ = try_make_scratch<float>(plane);
  if (!y_ || !cb_ || !cr_) return false;
  if (!subsampled) return true;
  cb_half_ = try_make_scratch<float>(plane / 4);
  cr_half_ = try_make_scratch<float>(plane / 4);
  return cb_half_ && cr_half_;
}

void ColorStrip::load(const ImageView& image, int32_t top) {
  for (int32_t r = 0; r < rows_; ++r) {
    if (top + r < image.height)
      convert_row(image.row(top + r), image.width, r);
    else
      copy_row(r - 1, r);
  }
  if (subsampled_) downsample();
}

const float* ColorStrip::chroma(int component) const {
  if (subsampled_) return component == 1 ? cb_half_.get() : cr_half_.get();
  return component == 1 ? cb_.get() : cr_.get();
}

namespace {

// Adding and taking away 1.5 × 2^23 leaves a float in [−2^22, 2^22] rounded
// to a whole number (to even on a tie): two additions, which vectorise where
// float-to-int conversions cost more. Only without -ffast-math, which would
// fold them away (the colour tests notice).
constexpr float kRounder = 12582912.0f;
inline float round_sample(float v) { return (v + kRounder) - kRounder; }

// Cb and Cr reach exactly ±127.5 (pure blue, pure red); taking a hair off
// first keeps 127.5 from rounding up past the 8-bit range.
constexpr float kHair = 1.0f / 4096;

}  // namespace

void ColorStrip::convert_row(const uint8_t* bgra, int32_t width, int32_t row) {
  float* y = y_.get() + size_t(row) * size_t(luma_width_);
  float* cb = cb_.get() + size_t(row) * size_t(luma_width_);
  float* cr = cr_.get() + size_t(row) * size_t(luma_width_);
  // The samples are rounded to whole 8-bit values, as the decoder's are: its
  // reconstruction snaps back to the same integers when the quantisation
  // steps are fine (qualities near 100), which fractional samples never do;
  // they cost up to 0.6 dB there on smooth photographs.
  for (int32_t x = 0; x < width; ++x) {
    const float b = bgra[4 * x], g = bgra[4 * x + 1], r = bgra[4 * x + 2];
    y[x] = round_sample(0.299f * r + 0.587f * g + 0.114f * b - 128.0f);
    cb[x] = round_sample(-0.16874f * r - 0.33126f * g + 0.5f * b - kHair);
    cr[x] = round_sample(0.5f * r - 0.41869f * g - 0.08131f * b - kHair);
  }
  std::fill(y + width, y + luma_width_, y[width - 1]);
  std::fill(cb + width, cb + luma_width_, cb[width - 1]);
  std::fill(cr + width, cr + luma_width_, cr[width - 1]);
}

void ColorStrip::copy_row(int32_t from, int32_t to) {
  const size_t n = size_t(luma_width_);
  for (float* plane : {y_.get(), cb_.get(), cr_.get()})
    std::memcpy(plane + size_t(to) * n, plane + size_t(from) * n, n * sizeof(float));
}

namespace {

void average_2x2(const float* full, size_t full_width, int32_t half_rows, float* half) {
  const size_t half_width = full_width / 2;
  for (int32_t r = 0; r < half_rows; ++r) {
    const float* upper = full + size_t(2 * r) * full_width;
    const float* lower = upper + full_width;
    float* out = half + size_t(r) * half_width;
    for (size_t x = 0; x < half_width; ++x)
      out[x] = (upper[2 * x] + upper[2 * x + 1] + lower[2 * x] + lower[2 * x + 1]) * 0.25f;
  }
}

}  // namespace

void ColorStrip::downsample() {
  average_2x2(cb_.get(), size_t(luma_width_), rows_ / 2, cb_half_.get());
  average_2x2(cr_.get(), size_t(luma_width_), rows_ / 2, cr_half_.get());
}

void load_block(const float* plane, size_t stride, int32_t x, int32_t y, float out[64]) {
  const float* src = plane + size_t(y) * stride + size_t(x);
  for (int r = 0; r < 8; ++r, src += stride) std::memcpy(out + r * 8, src, 8 * sizeof(float));
}

}  // namespace tolvex::jpeg
