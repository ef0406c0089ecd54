// Our JPEG files against an independent implementation, libjpeg-turbo's
// command-line tools: djpeg must decode them without a warning to about the
// quality cjpeg reaches on the same picture, and the quantisation and Huffman
// tables and the sampling must be the ones cjpeg writes for that quality.
// Needs libjpeg-turbo-progs; skipped, saying so, when the tools are missing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "jpeg_segments.h"
#include "screen/jpeg_encode.h"
#include "support/temp_dir.h"
#include "test_images.h"

namespace tolvex::testing {
namespace {

bool have_tools() {
  return std::system("command -v djpeg >/dev/null 2>&1 && command -v cjpeg >/dev/null 2>&1") == 0;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

class JpegReference : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tools())
      GTEST_SKIP() << "djpeg/cjpeg not found: install libjpeg-turbo-progs to run these checks";
  }

  // Runs a shell command with its standard error kept; the exit status.
  int run(const std::string& command, std::string* error_text) {
    const std::string err = dir_.file("stderr.txt");
    const int status = std::system((command + " 2>'" + err + "'").c_str());
    *error_text = read_file(err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // djpeg's picture; fails the test on a warning or an error.
  std::optional<Image> decode(const std::vector<uint8_t>& jpeg) {
    write_file(dir_.file("in.jpg"), std::string(jpeg.begin(), jpeg.end()));
    std::string errors;
    const int status =
        run("djpeg -pnm -outfile '" + dir_.file("out.ppm") + "' '" + dir_.file("in.jpg") + "'",
            &errors);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "") << "djpeg complained";
    return from_ppm(read_file(dir_.file("out.ppm")));
  }

  // cjpeg's file for the picture.
  std::vector<uint8_t> reference(const Image& image, const std::string& options) {
    write_file(dir_.file("src.ppm"), to_ppm(image));
    std::string errors;
    const int status = run("cjpeg " + options + " -outfile '" + dir_.file("ref.jpg") + "' '" +
                               dir_.file("src.ppm") + "'",
                           &errors);
    EXPECT_EQ(status, 0) << errors;
    return bytes_of(read_file(dir_.file("ref.jpg")));
  }

  // cjpeg's settings closest to ours: float DCT, 8-bit tables, the same
  // chroma sampling.
  static std::string same_sampling(int quality) {
    return "-baseline -dct float -quality " + std::to_string(quality) +
           (quality > 90 ? " -sample 1x1" : "");
  }

  TempDir dir_;
};

struct Picture {
  std::string name;
  Image image;
  bool smooth;  // worth an absolute quality floor
};

std::vector<Picture> pictures() {
  return {
      {"gradient 64x48", gradient_image(64, 48), true},
      {"gradient 100x75", gradient_image(100, 75), true},
      {"noise 33x17", noise_image(33, 17, 1), false},
      {"strokes 40x24", strokes_image(40, 24), false},
      {"red 17x9", solid_image(17, 9, {255, 0, 0}), true},
      {"teal 8x8", solid_image(8, 8, {0, 128, 128}), true},
      {"white 16x16", solid_image(16, 16, {255, 255, 255}), true},
      {"black 1x1", solid_image(1, 1, {0, 0, 0}), true},
      {"noise 1x1", noise_image(1, 1, 9), false},
      {"noise 17x9", noise_image(17, 9, 5), false},
  };
}

// Least PSNR in dB of a smooth picture at a quality: about 3 dB below what
// both encoders reach on the gradients.
double smooth_floor(int quality) {
  if (quality >= 95) return 47;
  if (quality >= 90) return 44;
  if (quality >= 75) return 40;
  if (quality >= 50) return 38;
  if (quality >= 25) return 32;
  if (quality >= 10) return 26;
  return 18;
}

TEST_F(JpegReference, DecodesCleanlyAndAsWellAsTheReference) {
  for (const Picture& picture : pictures()) {
    for (int quality : {1, 10, 25, 50, 75, 90, 91, 95, 100}) {
      SCOPED_TRACE(picture.name + " at quality " + std::to_string(quality));
      auto ours = jpeg_encode(picture.image, quality);
      ASSERT_TRUE(ours.ok()) << ours.message();
      const auto decoded = decode(*ours);
      ASSERT_TRUE(decoded.has_value());
      ASSERT_EQ(decoded->width, picture.image.width);
      ASSERT_EQ(decoded->height, picture.image.height);
      const auto theirs = decode(reference(picture.image, same_sampling(quality)));
      ASSERT_TRUE(theirs.has_value());
      const double our_psnr = psnr(picture.image, *decoded);
      const double their_psnr = psnr(picture.image, *theirs);
      EXPECT_GE(our_psnr, their_psnr - 0.5) << "ours " << our_psnr << " dB, cjpeg's " << their_psnr;
      if (picture.smooth) {
        EXPECT_GE(our_psnr, smooth_floor(quality));
      }
    }
  }
}

TEST_F(JpegReference, TablesAndSamplingMatchTheReference) {
  const Image image = noise_image(24, 16, 11);
  for (int quality = 1; quality <= 100; ++quality) {
    SCOPED_TRACE("quality " + std::to_string(quality));
    const std::string options =
        quality > 90 ? same_sampling(quality) : "-baseline -quality " + std::to_string(quality);
    const auto ours = read_jpeg_layout(*jpeg_encode(image, quality));
    const auto theirs = read_jpeg_layout(reference(image, options));
    ASSERT_TRUE(ours.has_value() && theirs.has_value());
    EXPECT_EQ(quant_tables(*ours), quant_tables(*theirs));
    EXPECT_EQ(huffman_tables(*ours), huffman_tables(*theirs));
    auto frame = [](const JpegLayout& layout) {
      for (const JpegSegment& s : layout.segments)
        if (s.marker == 0xC0) return s.body;
      return std::vector<uint8_t>{};
    };
    EXPECT_EQ(frame(*ours), frame(*theirs));
  }
}

TEST_F(JpegReference, LargerPictureStaysCloseInSizeAndQuality) {
  const Image image = make_image(333, 217, [](int32_t x, int32_t y) {
    const bool ink = (x / 3 + y / 5) % 9 == 0;
    return ink ? Rgb{10, 10, 10}
               : Rgb{uint8_t(x * 255 / 332), uint8_t(y * 255 / 216), uint8_t((x ^ y) & 0xFF)};
  });
  for (int quality : {30, 75, 95}) {
    SCOPED_TRACE(quality);
    auto ours = jpeg_encode(image, quality);
    ASSERT_TRUE(ours.ok());
    const auto theirs = reference(image, same_sampling(quality));
    // Same tables and sampling: the sizes differ only by rounding.
    EXPECT_LT(double(ours->size()), double(theirs.size()) * 1.05) << theirs.size();
    EXPECT_GT(double(ours->size()), double(theirs.size()) * 0.95) << theirs.size();
    const auto decoded = decode(*ours);
    const auto reference_decoded = decode(theirs);
    ASSERT_TRUE(decoded.has_value() && reference_decoded.has_value());
    EXPECT_GE(psnr(image, *decoded), psnr(image, *reference_decoded) - 0.5);
  }
}

}  // namespace
}  // namespace tolvex::testing
