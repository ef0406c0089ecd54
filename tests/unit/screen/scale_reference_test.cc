// The triangle-filter scaler against two independent implementations of the
// same filter: ImageMagick's Triangle resize and Pillow's bilinear resize.
// Both widen the filter with the reduction as ours does, centre target pixel
// i at (i + 0.5) × ratio − 0.5 and drop the taps past the edge, so every
// channel of every pixel must come within ±2 of theirs (they keep more
// precision between the two passes, or round in fixed point).
//
// ImageMagick is called as /usr/bin/convert, whatever else is on PATH, with
// the stored sRGB values filtered as they are (no conversion to linear light)
// and the filter neither blurred nor sharpened. Pillow is Debian's
// python3-pil under /usr/bin/python3. Each check is skipped, saying why, when
// its tool is missing; the photograph needs webp and gnome-backgrounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "reference_tools.h"
#include "screen/image_scale.h"
#include "support/temp_dir.h"
#include "test_images.h"

namespace tolvex::testing {
namespace {

constexpr int kTolerance = 2;

bool have_imagemagick() {
  return std::system("/usr/bin/convert -version 2>/dev/null | grep -q ImageMagick") == 0;
}

bool have_pillow() {
  return std::system("/usr/bin/python3 -c 'import PIL.Image' >/dev/null 2>&1") == 0;
}

struct Picture {
  std::string name;
  Image image;
};

// A screen-like pattern: hard one-pixel strokes and a checkerboard over
// colour ramps, where a misplaced tap or weight shows at once.
Image pattern_image() {
  return make_image(203, 157, [](int32_t x, int32_t y) {
    const bool ink = x % 7 == 2 || (y % 11 == 5 && x % 13 < 9) || (x > 150 && (x / 4 + y / 4) % 2);
    return ink ? Rgb{20, 20, 30}
               : Rgb{uint8_t(x * 255 / 202), uint8_t(y * 255 / 156), uint8_t((x ^ y) & 0xFF)};
  });
}

// Target sizes for a width × height source: reductions by about a half, by
// unequal factors and by a lot, enlargements, and one pixel off each way.
std::vector<std::pair<int32_t, int32_t>> target_sizes(int32_t width, int32_t height) {
  return {{width / 2, height / 2}, {width * 2 / 5, height * 3 / 7},
          {width / 7, height / 9}, {width * 3 / 2, height * 5 / 4},
          {width * 3, height * 3}, {width - 1, height + 1}};
}

// Reductions to between half and the whole size, where the fast scaler
// interpolates instead of filtering.
std::vector<std::pair<int32_t, int32_t>> half_to_whole_sizes(int32_t width, int32_t height) {
  return {{(width + 1) / 2, (height + 1) / 2},
          {width * 2 / 3, height * 3 / 4},
          {width * 3 / 5, height * 4 / 7},
          {width - 1, height - 1}};
}

class ScaleAgainstReference : public ::testing::Test {
 protected:
  // The pictures to scale; the photograph only when it can be decoded.
  std::vector<Picture> pictures() {
    std::vector<Picture> list{{"pattern 203x157", pattern_image()}};
    if (auto photo = photo_middle(dir_, kLightPhoto, 320, 240))
      list.push_back({"photograph 320x240", std::move(*photo)});
    else
      std::printf("  (no photograph: install webp and gnome-backgrounds to scale one too)\n");
    return list;
  }

  // Scales every picture to every target size with ours and with the
  // command, which reads src.ppm and writes out.ppm at size W × H.
  using Scaler = std::optional<Image> (*)(const ImageView&, int32_t, int32_t);
  using Sizes = std::vector<std::pair<int32_t, int32_t>> (*)(int32_t, int32_t);
  void compare(const std::string& tool, const std::string& command, Scaler scaler = image_scale,
               Sizes sizes = target_sizes) {
    for (const Picture& picture : pictures()) {
      write_file(dir_.file("src.ppm"), to_ppm(picture.image));
      for (const auto& [w, h] : sizes(picture.image.width, picture.image.height)) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        SCOPED_TRACE(picture.name + " to " + size);
        std::string errors;
        std::string line = command;
        for (const auto& [key, value] :
             {std::pair{std::string("W"), std::to_string(w)}, {"H", std::to_string(h)}})
          for (size_t at; (at = line.find("{" + key + "}")) != std::string::npos;)
            line.replace(at, key.size() + 2, value);
        ASSERT_EQ(run_command(dir_, line, &errors), 0) << line << "\n" << errors;
        const auto theirs = from_ppm(read_file(dir_.file("out.ppm")));
        ASSERT_TRUE(theirs.has_value()) << tool << " wrote no picture";
        const auto ours = scaler(picture.image, w, h);
        ASSERT_TRUE(ours.has_value());
        ASSERT_EQ(theirs->width, w);
        ASSERT_EQ(theirs->height, h);
        int worst = 0;
        size_t worst_at = 0;
        for (size_t i = 0; i < ours->pixels.size(); ++i) {
          if (i % 4 == 3) continue;
          const int d = std::abs(int(ours->pixels[i]) - int(theirs->pixels[i]));
          if (d > worst) worst = d, worst_at = i;
        }
        std::printf("  %-10s %-20s -> %-9s largest difference %d\n", tool.c_str(),
                    picture.name.c_str(), size.c_str(), worst);
        EXPECT_LE(worst, kTolerance) << "pixel " << (worst_at / 4) % size_t(w) << ","
                                     << (worst_at / 4) / size_t(w) << " channel "
                                     << "bgr"[worst_at % 4];
      }
    }
  }

  TempDir dir_;
};

TEST_F(ScaleAgainstReference, ImageMagickTriangle) {
  if (!have_imagemagick())
    GTEST_SKIP() << "/usr/bin/convert is not ImageMagick: install imagemagick to run this check";
  // -set colorspace declares the values sRGB without converting them;
  // filter:blur=1 and filter:support=1 pin the plain triangle of radius 1.
  compare("ImageMagick",
          "MAGICK_THREAD_LIMIT=1 /usr/bin/convert src.ppm -set colorspace sRGB "
          "-filter Triangle -define filter:blur=1 -define filter:support=1 "
          "-resize '{W}x{H}!' -depth 8 ppm:out.ppm");
}

TEST_F(ScaleAgainstReference, PillowBilinear) {
  if (!have_pillow()) GTEST_SKIP() << "Pillow not found: install python3-pil to run this check";
  compare("Pillow",
          "/usr/bin/python3 -c 'import PIL.Image as I; "
          "f = getattr(I, \"Resampling\", I).BILINEAR; "
          "I.open(\"src.ppm\").convert(\"RGB\").resize(({W}, {H}), f).save(\"out.ppm\")'");
}

// The fast scaler is not the triangle filter: it samples the source at the
// same centres by bilinear interpolation, as ImageMagick's interpolative
// resize does, with its weights in 1/256 steps.
TEST_F(ScaleAgainstReference, FastScalerAgainstImageMagickBilinearSampling) {
  if (!have_imagemagick())
    GTEST_SKIP() << "/usr/bin/convert is not ImageMagick: install imagemagick to run this check";
  compare("IM bilinear",
          "MAGICK_THREAD_LIMIT=1 /usr/bin/convert src.ppm -set colorspace sRGB "
          "-interpolate bilinear -interpolative-resize '{W}x{H}!' -depth 8 ppm:out.ppm",
          image_scale_fast, half_to_whole_sizes);
}

}  // namespace
}  // namespace tolvex::testing
