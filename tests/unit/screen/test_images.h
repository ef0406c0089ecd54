// Synthetic pictures for the image tests, and the PPM form the libjpeg-turbo
// tools read and write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "screen/image.h"

namespace tolvex::testing {

struct Rgb {
  uint8_t r, g, b;
};

// A width × height image with pixel (x, y) = colour(x, y) and alpha 255.
Image make_image(int32_t width, int32_t height, const std::function<Rgb(int32_t, int32_t)>& colour);

Image gradient_image(int32_t width, int32_t height);
Image noise_image(int32_t width, int32_t height, uint32_t seed);
Image solid_image(int32_t width, int32_t height, Rgb colour);
// Black strokes on white, like text on a screen.
Image strokes_image(int32_t width, int32_t height);

// Binary PPM (P6, maxval 255) of the colour channels.
std::string to_ppm(const Image& image);
// An image from a P6 file; nullopt when it is not one.
std::optional<Image> from_ppm(const std::string& ppm);

// Peak signal-to-noise ratio over the colour channels in dB; a large value
// (1000) for identical pictures. Both must have the same size.
double psnr(const Image& a, const Image& b);

}  // namespace tolvex::testing
