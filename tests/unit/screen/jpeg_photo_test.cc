// The encoder's rate and distortion against libjpeg-turbo's float-DCT
// encoder with the same tables and chroma sampling, on real photographs and
// on noisy synthetic pictures: at every quality our picture, as djpeg
// decodes it, may be at most 0.1 dB worse than cjpeg's, for at most 5 %
// more bytes. Qualities 90 and 95 lie either side of the switch from 4:2:0
// to 4:4:4; 99 and 100 are where every quantisation step is 1 or 2, so
// sample precision decides.
//
// Needs libjpeg-turbo-progs, and webp with gnome-backgrounds for the
// photographs; skipped, saying which, when they are missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "reference_tools.h"
#include "screen/jpeg_encode.h"
#include "support/temp_dir.h"
#include "test_images.h"

namespace tolvex::testing {
namespace {

constexpr double kPsnrSlackDb = 0.1;
// Up to 3 % more bytes are seen on noisy pictures whose sides are not whole
// 16-pixel blocks: the luma blocks wholly past the edge repeat the last
// column or row, where libjpeg codes them flat.
constexpr double kSizeSlack = 1.05;
constexpr int kQualities[] = {10, 50, 75, 90, 95, 99, 100};

class JpegAgainstFloatReference : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_command("cjpeg") || !have_command("djpeg"))
      GTEST_SKIP() << "cjpeg/djpeg not found: install libjpeg-turbo-progs to run these checks";
  }

  // djpeg's picture of a file; fails the test on any word on standard error.
  std::optional<Image> decode(const std::string& jpeg_file) {
    std::string errors;
    EXPECT_EQ(run_command(dir_, "djpeg -pnm -outfile out.ppm '" + jpeg_file + "'", &errors), 0);
    EXPECT_EQ(errors, "") << "djpeg complained about " << jpeg_file;
    return from_ppm(read_file(dir_.file("out.ppm")));
  }

  // Encodes the picture both ways at each quality and compares.
  void compare(const std::string& name, const Image& image) {
    write_file(dir_.file("src.ppm"), to_ppm(image));
    for (int quality : kQualities) {
      SCOPED_TRACE(name + " at quality " + std::to_string(quality));
      const auto ours = jpeg_encode(image, quality);
      ASSERT_TRUE(ours.ok()) << ours.message();
      write_file(dir_.file("ours.jpg"), std::string(ours->begin(), ours->end()));
      std::string errors;
      const std::string options = "-baseline -dct float -quality " + std::to_string(quality) +
                                  (quality > 90 ? " -sample 1x1" : "");
      ASSERT_EQ(run_command(dir_, "cjpeg " + options + " -outfile ref.jpg src.ppm", &errors), 0)
          << errors;
      const size_t their_size = read_file(dir_.file("ref.jpg")).size();
      const auto our_picture = decode("ours.jpg");
      const auto their_picture = decode("ref.jpg");
      ASSERT_TRUE(our_picture.has_value() && their_picture.has_value());
      const double our_psnr = psnr(image, *our_picture);
      const double their_psnr = psnr(image, *their_picture);
      std::printf("  %-28s q%-3d ours %7.3f dB %8zu B   cjpeg %7.3f dB %8zu B\n", name.c_str(),
                  quality, our_psnr, ours->size(), their_psnr, their_size);
      EXPECT_GE(our_psnr, their_psnr - kPsnrSlackDb)
          << "ours " << our_psnr << " dB, cjpeg's " << their_psnr << " dB";
      EXPECT_LE(double(ours->size()), double(their_size) * kSizeSlack)
          << "ours " << ours->size() << " bytes, cjpeg's " << their_size;
    }
  }

  TempDir dir_;
};

TEST_F(JpegAgainstFloatReference, Photographs) {
  // Middle cuts (the benchmark takes the lit one's middle 1920x1080), kept
  // small enough for a sanitizer build.
  const struct {
    const char* name;
    const char* webp;
    int32_t width, height;
  } photos[] = {
      {"wood, lit, 960x540", kLightPhoto, 960, 540},
      {"wood, dark, 640x480", kDarkPhoto, 640, 480},
  };
  for (const auto& photo : photos) {
    const auto image = photo_middle(dir_, photo.webp, photo.width, photo.height);
    if (!image.has_value())
      GTEST_SKIP() << "could not decode " << photo.webp
                   << ": install webp and gnome-backgrounds to run this check";
    compare(photo.name, *image);
  }
}

TEST_F(JpegAgainstFloatReference, NoisySyntheticPictures) {
  // A deterministic generator: the pictures are the same on every run.
  uint32_t state = 12345;
  auto noise = [&state](int spread) {
    state = state * 1664525u + 1013904223u;
    return int(state >> 24) % (2 * spread + 1) - spread;
  };
  auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
  const Image soft = make_image(321, 243, [&](int32_t x, int32_t y) {
    return Rgb{clamp(x * 255 / 320 + noise(12)), clamp(y * 255 / 242 + noise(12)),
               clamp(128 + noise(40))};
  });
  const Image stripes = make_image(250, 130, [&](int32_t x, int32_t y) {
    const int base = (x / 5 + y / 9) % 2 ? 200 : 60;
    return Rgb{clamp(base + noise(25)), clamp(base + noise(25)), clamp(255 - base + noise(25))};
  });
  compare("gradient, noise +-12, 321x243", soft);
  compare("stripes, noise +-25, 250x130", stripes);
  compare("uniform noise 97x61", noise_image(97, 61, 7));
}

}  // namespace
}  // namespace tolvex::testing
