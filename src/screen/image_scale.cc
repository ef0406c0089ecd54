/*
 * Scales BGRA pictures two ways. image_scale precomputes tent-filter taps for each direction,
 * filters every source row horizontally into an intermediate of new width × old height, then
 * filters that vertically through one float accumulator row. image_scale_fast precomputes 16.16
 * fixed-point source positions per direction and blends four neighbours per output pixel in one
 * pass, handing sizes outside half-to-whole back to image_scale. Both allocate all working memory
 * before any pixel is written and return nullopt when an allocation fails.
 */
#include "screen/image_scale.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "screen/try_resize.h"

namespace tolvex {

namespace {

// The taps of one direction: for target index i, count[i] source indices
// from first[i], with weights at weights[i * max_taps ...].
struct Taps {
  int32_t max_taps = 0;
  std::vector<int32_t> first;
  std::vector<int32_t> count;
  std::vector<float> weights;
};

int32_t nearest_index(double centre, int32_t n) {
  if (centre < 0) return 0;
  if (centre > n - 1) return n - 1;
  return int32_t(centre + 0.5);
}

void fill_taps(Taps& taps, int32_t i, double ratio, double support, int32_t n) {
  // E.g. n = 4, m = 2 gives ratio 2, support 2, and for i = 0 centre 0.5, lo 0, hi 2, raw weights
  // 0.75, 0.75, 0.25, normalised to 0.43, 0.43, 0.14.
  const double centre = (i + 0.5) * ratio - 0.5;
  const int32_t lo = std::max<int32_t>(0, int32_t(std::ceil(centre - support)));
  int32_t hi = std::min<int32_t>(n - 1, int32_t(std::floor(centre + support)));
  // Never more taps than the weights reserved per target.
  hi = std::min(hi, lo + taps.max_taps - 1);
  float* w = &taps.weights[size_t(i) * size_t(taps.max_taps)];
  double sum = 0;
  for (int32_t j = lo; j <= hi; ++j) sum += std::max(0.0, 1.0 - std::fabs(j - centre) / support);
  if (sum > 0) {
    for (int32_t j = lo; j <= hi; ++j)
      w[j - lo] = float(std::max(0.0, 1.0 - std::fabs(j - centre) / support) / sum);
    taps.first[i] = lo;
    taps.count[i] = hi - lo + 1;
    return;
  }
  // All weights zero: the single nearest source pixel is used.
  w[0] = 1.0f;
  taps.first[i] = nearest_index(centre, n);
  taps.count[i] = 1;
}

// Source length n to target length m.
bool build_taps(Taps& taps, int32_t n, int32_t m) {
  const double ratio = double(n) / double(m);
  // Reductions widen the tent to the ratio so every source pixel contributes; enlargements keep a
  // support of 1, which is linear interpolation.
  const double support = std::max(ratio, 1.0);
  // Covers the integers in [centre − support, centre + support] with a margin; e.g. ratio 2 gives
  // 7.
  taps.max_taps = int32_t(std::floor(2 * support)) + 3;
  if (!try_resize(taps.first, size_t(m)) || !try_resize(taps.count, size_t(m)) ||
      !try_resize(taps.weights, size_t(m) * size_t(taps.max_taps)))
    return false;
  for (int32_t i = 0; i < m; ++i) fill_taps(taps, i, ratio, support, n);
  return true;
}

uint8_t to_byte(float sum) {
  const float v = sum + 0.5f;
  // Rounds to nearest and clamps to 0..255; a NaN fails the comparison and gives 0.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return uint8_t(v);
}

void scale_row(const uint8_t* src, uint8_t* dst, const Taps& taps, int32_t m) {
  for (int32_t i = 0; i < m; ++i, dst += 4) {
    const float* w = &taps.weights[size_t(i) * size_t(taps.max_taps)];
    const uint8_t* p = src + size_t(taps.first[i]) * 4;
    float b = 0, g = 0, r = 0;
    for (int32_t k = 0; k < taps.count[i]; ++k, p += 4) {
      b += w[k] * p[0];
      g += w[k] * p[1];
      r += w[k] * p[2];
    }
    dst[0] = to_byte(b);
    dst[1] = to_byte(g);
    dst[2] = to_byte(r);
    dst[3] = 255;
  }
}

// One target row from the taps' rows of the row-scaled image; acc holds
// width × 4 sums and the alpha sums are ignored.
void scale_column_row(const Image& rows, uint8_t* dst, const Taps& taps, int32_t i,
                      std::vector<float>& acc) {
  // Each output byte is the weighted sum of the same byte in count[i] rows, so whole rows are
  // accumulated at once.
  std::fill(acc.begin(), acc.end(), 0.0f);
  const float* w = &taps.weights[size_t(i) * size_t(taps.max_taps)];
  const size_t row_bytes = acc.size();
  for (int32_t k = 0; k < taps.count[i]; ++k) {
    const uint8_t* src = rows.pixels.data() + size_t(taps.first[i] + k) * row_bytes;
    const float wk = w[k];
    for (size_t x = 0; x < row_bytes; ++x) acc[x] += wk * float(src[x]);
  }
  for (size_t x = 0; x < row_bytes; x += 4) {
    dst[x] = to_byte(acc[x]);
    dst[x + 1] = to_byte(acc[x + 1]);
    dst[x + 2] = to_byte(acc[x + 2]);
    dst[x + 3] = 255;
  }
}

bool sizes_usable(const ImageView& image, int32_t new_width, int32_t new_height) {
  return image.usable() && new_width >= 1 && new_height >= 1;
}

}  // namespace

std::optional<Image> image_scale(const ImageView& image, int32_t new_width, int32_t new_height) {
  if (!sizes_usable(image, new_width, new_height)) return std::nullopt;
  Taps across, down;
  Image rows, out;
  std::vector<float> acc;
  if (!build_taps(across, image.width, new_width) || !build_taps(down, image.height, new_height) ||
      !image_allocate(rows, new_width, image.height) ||
      !image_allocate(out, new_width, new_height) || !try_resize(acc, size_t(new_width) * 4))
    return std::nullopt;
  const size_t row_bytes = size_t(new_width) * 4;
  for (int32_t y = 0; y < image.height; ++y)
    scale_row(image.row(y), rows.pixels.data() + size_t(y) * row_bytes, across, new_width);
  for (int32_t y = 0; y < new_height; ++y)
    scale_column_row(rows, out.pixels.data() + size_t(y) * row_bytes, down, y, acc);
  return out;
}

namespace {

// Fixed-point source positions of one direction: the first source index and
// the 8-bit fraction towards the next one.
struct Positions {
  std::vector<int32_t> index;
  std::vector<uint32_t> fraction;
};

bool build_positions(Positions& pos, int32_t old_size, int32_t new_size) {
  if (!try_resize(pos.index, size_t(new_size)) || !try_resize(pos.fraction, size_t(new_size)))
    return false;
  const int64_t step = (int64_t(old_size) << 16) / new_size;
  for (int32_t i = 0; i < new_size; ++i) {
    // The target pixel's centre minus half a pixel in 16.16 fixed point, clamped at 0; e.g. 4 to 3
    // gives step 87,381 and for i = 2 at 185,684: index 2, fraction 213.
    const int64_t at = std::max<int64_t>(0, step / 2 + i * step - 32768);
    pos.index[i] = int32_t(std::min<int64_t>(at >> 16, old_size - 1));
    // The last source index has no next neighbour, so its fraction is 0.
    pos.fraction[i] = pos.index[i] == old_size - 1 ? 0 : uint32_t(at >> 8) & 0xFF;
  }
  return true;
}

void bilinear_row(const ImageView& image, const Positions& across, int32_t y0, uint32_t fy,
                  uint8_t* dst) {
  const uint8_t* top = image.row(y0);
  const uint8_t* bottom = image.row(std::min(y0 + 1, image.height - 1));
  for (size_t i = 0; i < across.index.size(); ++i, dst += 4) {
    const size_t x0 = size_t(across.index[i]) * 4;
    const size_t x1 = size_t(std::min(across.index[i] + 1, image.width - 1)) * 4;
    const uint32_t fx = across.fraction[i];
    for (size_t c = 0; c < 4; ++c) {
      const uint32_t upper = (256 - fx) * top[x0 + c] + fx * top[x1 + c];
      const uint32_t lower = (256 - fx) * bottom[x0 + c] + fx * bottom[x1 + c];
      // Each direction's weights sum to 256, so the total weight is 65,536; adding 32,768 rounds
      // before the shift, and 255 × 65,536 plus that fits in 32 bits.
      dst[c] = uint8_t(((256 - fy) * upper + fy * lower + 32768) >> 16);
    }
  }
}

// E.g. 1,920 to anything from 960 through 1,920 qualifies; 1,920 to 900 goes to image_scale.
bool within_half(int32_t old_size, int32_t new_size) {
  return new_size <= old_size && int64_t(new_size) * 2 >= old_size;
}

}  // namespace

std::optional<Image> image_scale_fast(const ImageView& image, int32_t new_width,
                                      int32_t new_height) {
  if (!sizes_usable(image, new_width, new_height)) return std::nullopt;
  if (!within_half(image.width, new_width) || !within_half(image.height, new_height))
    return image_scale(image, new_width, new_height);
  Positions across, down;
  Image out;
  if (!build_positions(across, image.width, new_width) ||
      !build_positions(down, image.height, new_height) ||
      !image_allocate(out, new_width, new_height))
    return std::nullopt;
  const size_t row_bytes = size_t(new_width) * 4;
  for (int32_t y = 0; y < new_height; ++y)
    bilinear_row(image, across, down.index[y], down.fraction[y],
                 out.pixels.data() + size_t(y) * row_bytes);
  return out;
}

}  // namespace tolvex
