/*
 * Builds synthetic BGRA test pictures from per-pixel colour functions, converts them to and from
 * binary PPM, and scores how far two pictures differ. Every generator and from_ppm go through
 * make_image, so they all share its byte layout.
 */
#include "test_images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace tolvex::testing {

Image make_image(int32_t width, int32_t height,
                 const std::function<Rgb(int32_t, int32_t)>& colour) {
  Image image;
  image.width = width;
  image.height = height;
  // Four bytes per pixel, rows from top to bottom. The size_t products keep large sizes from
  // overflowing int.
  image.pixels.resize(size_t(width) * size_t(height) * 4);
  uint8_t* p = image.pixels.data();
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x, p += 4) {
      const Rgb c = colour(x, y);
      // Stored as blue, green, red, alpha; to_ppm and from_ppm swap back to RGB order.
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 255;
    }
  return image;
}

Image gradient_image(int32_t width, int32_t height) {
  return make_image(width, height, [&](int32_t x, int32_t y) {
    // Red runs 0..255 across x, green down y and blue along x + y. For example, width 64 and x =
    // 63 give 63 × 255 / 63 = 255. std::max(1, …) keeps a 1-pixel side from dividing by zero.
    return Rgb{uint8_t(x * 255 / std::max(1, width - 1)),
               uint8_t(y * 255 / std::max(1, height - 1)),
               uint8_t((x + y) * 255 / std::max(1, width + height - 2))};
  });
}

Image noise_image(int32_t width, int32_t height, uint32_t seed) {
  uint32_t state = seed;
  auto next = [&state] {
    // A linear congruential step whose top byte feeds each channel. The same seed gives the same
    // picture, because pixels are filled in a fixed order and the braced list is evaluated red,
    // green, blue.
    state = state * 1664525u + 1013904223u;
    return uint8_t(state >> 24);
  };
  return make_image(width, height, [&](int32_t, int32_t) { return Rgb{next(), next(), next()}; });
}

Image solid_image(int32_t width, int32_t height, Rgb colour) {
  return make_image(width, height, [&](int32_t, int32_t) { return colour; });
}

Image strokes_image(int32_t width, int32_t height) {
  return make_image(width, height, [](int32_t x, int32_t y) {
    // Ink on each column where x % 7 == 2, plus dashes on rows where y % 11 == 5, covering 9 of
    // every 13 columns.
    const bool ink = (x % 7 == 2) || (y % 11 == 5 && x % 13 < 9);
    return ink ? Rgb{20, 20, 30} : Rgb{250, 250, 245};
  });
}

std::string to_ppm(const Image& image) {
  std::string out =
      "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    out += char(image.pixels[i + 2]);
    out += char(image.pixels[i + 1]);
    out += char(image.pixels[i]);
  }
  return out;
}

std::optional<Image> from_ppm(const std::string& ppm) {
  std::istringstream in(ppm);
  std::string magic;
  int32_t width = 0, height = 0, maxval = 0;
  in >> magic >> width >> height >> maxval;
  if (!in || magic != "P6" || maxval != 255 || width < 1 || height < 1) return std::nullopt;
  // The +1 skips the single whitespace byte after maxval. A header with # comments fails the
  // numeric reads and gives nullopt.
  const size_t start = size_t(in.tellg()) + 1;
  const size_t count = size_t(width) * size_t(height);
  if (ppm.size() < start + count * 3) return std::nullopt;
  const auto* rgb = reinterpret_cast<const uint8_t*>(ppm.data() + start);
  return make_image(width, height, [&](int32_t x, int32_t y) {
    const uint8_t* p = rgb + (size_t(y) * size_t(width) + size_t(x)) * 3;
    return Rgb{p[0], p[1], p[2]};
  });
}

double psnr(const Image& a, const Image& b) {
  double squared = 0;
  size_t samples = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    // Alpha, every fourth byte, is skipped. Only a's size is walked, so b must be at least as
    // large.
    if (i % 4 == 3) continue;
    const double d = double(a.pixels[i]) - double(b.pixels[i]);
    squared += d * d;
    ++samples;
  }
  // Identical pictures would divide by zero, so 1000 is returned. A difference of 1 in every
  // sample gives MSE 1 and 10 × log10(65025) ≈ 48.1 dB.
  if (squared == 0) return 1000;
  return 10 * std::log10(255.0 * 255.0 / (squared / double(samples)));
}

}  // namespace tolvex::testing
