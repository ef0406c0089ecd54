// The triangle-filter scaler and its bilinear shortcut: exact outputs for
// small pictures whose filter weights can be worked out by hand.
#include "screen/image_scale.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_images.h"

namespace tolvex::testing {
namespace {

// A grey-level picture: blue = v, green = 255 − v, red = 0, alpha = 200, so
// a mixed-up channel or a filtered alpha shows.
Image grey_image(int32_t width, int32_t height, const std::vector<int>& values) {
  Image image;
  image.width = width;
  image.height = height;
  for (int v : values) {
    image.pixels.push_back(uint8_t(v));
    image.pixels.push_back(uint8_t(255 - v));
    image.pixels.push_back(0);
    image.pixels.push_back(200);
  }
  return image;
}

// Blue values of a result, after checking the other channels follow them.
std::vector<int> blue_values(const Image& image, int alpha) {
  std::vector<int> blue;
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    EXPECT_EQ(image.pixels[i + 1], 255 - image.pixels[i]) << "green of pixel " << i / 4;
    EXPECT_EQ(image.pixels[i + 2], 0) << "red of pixel " << i / 4;
    EXPECT_EQ(image.pixels[i + 3], alpha) << "alpha of pixel " << i / 4;
    blue.push_back(image.pixels[i]);
  }
  return blue;
}

struct ScaleCase {
  std::string name;
  int32_t width, height;
  std::vector<int> source;
  int32_t new_width, new_height;
  std::vector<int> expected;
};

TEST(ImageScale, TriangleFilterTable) {
  const ScaleCase cases[] = {
      {"identity keeps every pixel",
       3,
       2,
       {0, 17, 255, 128, 1, 99},
       3,
       2,
       {0, 17, 255, 128, 1, 99}},
      // Taps 0..2 with weights 3/7, 3/7, 1/7 (the tap left of 0 is cut
      // off); then 1..3 with 1/7, 3/7, 3/7.
      {"halve a row", 4, 1, {10, 20, 30, 40}, 2, 1, {17, 33}},
      {"halve a column", 1, 4, {10, 20, 30, 40}, 1, 2, {17, 33}},
      // Ratio 1.5: weights 5/8, 3/8 at both edges.
      {"two thirds", 3, 1, {80, 160, 240}, 2, 1, {110, 210}},
      // Ratio 4, taps 0..3 weighted 5:7:7:5 in both directions: 240 → 50 → 10.
      {"one pixel from 4x4", 4, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 240}, 1, 1, {10}},
      // Ratio 0.5: centres at −0.25, 0.25, 0.75, 1.25.
      {"double a row", 2, 1, {0, 100}, 4, 1, {0, 25, 75, 100}},
      {"spread one pixel", 1, 1, {77}, 3, 2, {77, 77, 77, 77, 77, 77}},
      {"shrink to one pixel keeps a flat colour", 5, 3, std::vector<int>(15, 201), 1, 1, {201}},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scaled =
        image_scale(grey_image(c.width, c.height, c.source), c.new_width, c.new_height);
    ASSERT_TRUE(scaled.has_value());
    EXPECT_EQ(scaled->width, c.new_width);
    EXPECT_EQ(scaled->height, c.new_height);
    EXPECT_EQ(blue_values(*scaled, 255), c.expected);
  }
}

TEST(ImageScale, ReadsRowsThroughTheStride) {
  // Two 2-pixel rows 12 bytes apart; the padding must never be read.
  const uint8_t pixels[] = {10, 245, 0, 1, 20, 235, 0, 1, 0xEE, 0xEE, 0xEE, 0xEE,
                            30, 225, 0, 1, 40, 215, 0, 1, 0xEE, 0xEE, 0xEE, 0xEE};
  const auto scaled = image_scale(ImageView(pixels, 2, 2, 12), 2, 2);
  ASSERT_TRUE(scaled.has_value());
  EXPECT_EQ(blue_values(*scaled, 255), (std::vector<int>{10, 20, 30, 40}));
}

TEST(ImageScale, RefusesUnusableSizes) {
  const Image image = grey_image(2, 2, {1, 2, 3, 4});
  EXPECT_FALSE(image_scale(image, 0, 1).has_value());
  EXPECT_FALSE(image_scale(image, 1, -3).has_value());
  EXPECT_FALSE(image_scale(ImageView(), 1, 1).has_value());
  Image short_buffer = image;
  short_buffer.pixels.resize(12);
  EXPECT_FALSE(image_scale(short_buffer, 1, 1).has_value());
  EXPECT_FALSE(image_scale_fast(image, 0, 0).has_value());
}

TEST(ImageScaleFast, BilinearTable) {
  const ScaleCase cases[] = {
      // Step 1.0: every source position falls on a pixel; alpha is copied.
      {"identity", 3, 2, {0, 17, 255, 128, 1, 99}, 3, 2, {0, 17, 255, 128, 1, 99}},
      // Positions 0.5 and 2.5: the mean of each pair.
      {"halve a row", 4, 1, {10, 20, 30, 40}, 2, 1, {15, 35}},
      {"halve a column", 1, 4, {10, 20, 30, 40}, 1, 2, {15, 35}},
      // Step 1.5: positions 0.25 and 1.75.
      {"two thirds", 3, 1, {80, 160, 240}, 2, 1, {100, 220}},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scaled =
        image_scale_fast(grey_image(c.width, c.height, c.source), c.new_width, c.new_height);
    ASSERT_TRUE(scaled.has_value());
    EXPECT_EQ(scaled->width, c.new_width);
    EXPECT_EQ(scaled->height, c.new_height);
    EXPECT_EQ(blue_values(*scaled, 200), c.expected);
  }
}

TEST(ImageScaleFast, InterpolatesAlphaToo) {
  Image image = grey_image(2, 1, {0, 0});
  image.pixels[3] = 100;
  image.pixels[7] = 50;
  const auto scaled = image_scale_fast(image, 1, 1);
  ASSERT_TRUE(scaled.has_value());
  EXPECT_EQ(scaled->pixels[3], 75);
}

TEST(ImageScaleFast, OutsideHalfToWholeUsesTheTriangleFilter) {
  struct Case {
    int32_t new_width, new_height;
  };
  const Image image = gradient_image(9, 7);
  for (const Case c : {Case{4, 7}, Case{9, 3}, Case{10, 7}, Case{9, 8}, Case{1, 1}}) {
    SCOPED_TRACE(std::to_string(c.new_width) + "x" + std::to_string(c.new_height));
    const auto fast = image_scale_fast(image, c.new_width, c.new_height);
    const auto full = image_scale(image, c.new_width, c.new_height);
    ASSERT_TRUE(fast.has_value() && full.has_value());
    EXPECT_EQ(fast->pixels, full->pixels);
  }
}

}  // namespace
}  // namespace tolvex::testing
