// The JPEG encoder's own checks, without outside tools: the file layout and
// headers, the quality scaling of the tables, the error texts, views with a
// stride, and the DCT and Huffman pieces against textbook values.
#include "screen/jpeg_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "jpeg_segments.h"
#include "screen/jpeg_color.h"
#include "screen/jpeg_dct.h"
#include "screen/jpeg_tables.h"
#include "test_images.h"

namespace tolvex::testing {
namespace {

// On failure the test is marked failed and an empty vector is returned, so later comparisons fail
// instead of dereferencing an error.
std::vector<uint8_t> encode(const ImageView& image, int quality) {
  auto bytes = jpeg_encode(image, quality);
  EXPECT_TRUE(bytes.ok()) << bytes.message();
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

// Returns the first segment with that marker, or nullptr if there is none.
const JpegSegment* find_segment(const JpegLayout& layout, uint8_t marker) {
  for (const JpegSegment& s : layout.segments)
    if (s.marker == marker) return &s;
  return nullptr;
}

// Zero or negative sizes and images without pixels all map to "empty image". A row 65536 pixels
// wide has valid memory but is refused as "encoder failed", while 65535 encodes. The 65536·4-byte
// buffer covers both widths.
TEST(JpegEncode, ErrorTexts) {
  Image no_pixels;
  no_pixels.width = 4;
  no_pixels.height = 4;
  std::vector<uint8_t> wide_row(size_t(65536) * 4, 0x80);
  struct Case {
    const char* name;
    ImageView view;
    const char* message;
  };
  const Case cases[] = {
      {"no image", ImageView(), "empty image"},
      {"no pixels", ImageView(no_pixels), "empty image"},
      {"zero width", ImageView(wide_row.data(), 0, 1, 4), "empty image"},
      {"negative height", ImageView(wide_row.data(), 1, -1, 4), "empty image"},
      {"wider than a frame header holds", ImageView(wide_row.data(), 65536, 1, wide_row.size()),
       "encoder failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = jpeg_encode(c.view, 75);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.message(), c.message);
  }
  EXPECT_TRUE(jpeg_encode(ImageView(wide_row.data(), 65535, 1, wide_row.size()), 75).ok());
}

// Pins the order of segments and the exact bytes of the first and last segment bodies for a
// picture whose sides are not multiples of 8.
TEST(JpegEncode, FileLayout) {
  const Image image = gradient_image(37, 21);
  const auto layout = read_jpeg_layout(encode(image, 80));
  ASSERT_TRUE(layout.has_value());
  std::vector<uint8_t> markers;
  for (const JpegSegment& s : layout->segments) markers.push_back(s.marker);
  EXPECT_EQ(markers, (std::vector<uint8_t>{0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
  EXPECT_EQ(layout->segments[0].body,
            (std::vector<uint8_t>{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(layout->segments.back().body,
            (std::vector<uint8_t>{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
  EXPECT_TRUE(layout->ends_with_eoi);
  // No restart markers: every 0xFF in the scan is a stuffed data byte.
  for (size_t i = 0; i < layout->scan.size(); ++i)
    if (layout->scan[i] == 0xFF) {
      // A 0xFF as the last scan byte would have no stuffing byte after it.
      ASSERT_LT(i + 1, layout->scan.size());
      EXPECT_EQ(layout->scan[i + 1], 0x00) << "at scan byte " << i;
    }
}

// The frame header carries height 2 and width 300 (0x012C). Luma sampling is 0x22 up to quality 90
// and 0x11 from 91. Qualities outside 1..100, such as 0 and 250, fall on the same sides of that
// split.
TEST(JpegEncode, FrameHeaderAndSubsampling) {
  struct Case {
    int quality;
    uint8_t luma_sampling;
  };
  const Image image = noise_image(300, 2, 7);
  for (const Case c : {Case{1, 0x22}, Case{75, 0x22}, Case{90, 0x22}, Case{91, 0x11},
                       Case{95, 0x11}, Case{100, 0x11}, Case{0, 0x22}, Case{250, 0x11}}) {
    SCOPED_TRACE(c.quality);
    const auto layout = read_jpeg_layout(encode(image, c.quality));
    ASSERT_TRUE(layout.has_value());
    const JpegSegment* frame = find_segment(*layout, 0xC0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->body, (std::vector<uint8_t>{8, 0, 2, 0x01, 0x2C, 3, 1, c.luma_sampling, 0, 2,
                                                 0x11, 1, 3, 0x11, 1}));
  }
}

TEST(JpegEncode, QuantisationTablesFollowQuality) {
  // Reorders a table from natural order into the zig-zag order in which quantisation tables are
  // stored.
  auto zigzag = [](const std::array<uint8_t, 64>& natural) {
    std::vector<uint8_t> out;
    for (int k = 0; k < 64; ++k) out.push_back(natural[jpeg::kZigzag[k]]);
    return out;
  };
  struct Case {
    int quality;
    std::vector<uint8_t> luma_head;  // the first zig-zag entries of table 0
    uint8_t chroma_last;
  };
  // Quality 10 gives S = 500. Luma's first entry becomes (16·500 + 50) / 100 = 80, and chroma's
  // last becomes (99·500 + 50) / 100 = 495, capped to 255.
  const Case cases[] = {
      {50, zigzag(jpeg::kLuminanceQuant), 99},
      {75, {8, 6, 6, 7, 6, 5, 8, 7}, 50},  // S = 50: (16·50 + 50) / 100 = 8, ...
      {100, std::vector<uint8_t>(64, 1), 1},
      {1, std::vector<uint8_t>(64, 255), 255},
      {-5, std::vector<uint8_t>(64, 255), 255},     // clamped to 1
      {10, {80, 55, 60, 70, 60, 50, 80, 70}, 255},  // S = 500
  };
  // A single 8×8 block, since only the tables matter here.
  const Image image = solid_image(8, 8, {1, 2, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    const auto layout = read_jpeg_layout(encode(image, c.quality));
    ASSERT_TRUE(layout.has_value());
    auto tables = quant_tables(*layout);
    ASSERT_EQ(tables.size(), 2u);
    // Only the first entries given per case are compared, plus the last chroma entry.
    EXPECT_EQ(std::vector<uint8_t>(tables[0].begin(), tables[0].begin() + long(c.luma_head.size())),
              c.luma_head);
    EXPECT_EQ(tables[1].back(), c.chroma_last);
  }
}

TEST(JpegEncode, ViewWithStrideEncodesLikeACopy) {
  const Image frame = gradient_image(50, 40);
  const int32_t left = 13, top = 7, width = 21, height = 19;
  // A 21×19 view into the 50-wide frame, starting at pixel (13,7), with the frame's 200-byte
  // stride.
  const ImageView rect(frame.pixels.data() + (size_t(top) * 50 + left) * 4, width, height, 50 * 4);
  // The copy takes red from byte 2, green from byte 1 and blue from byte 0 of each source pixel.
  const Image copy = make_image(width, height, [&](int32_t x, int32_t y) {
    const uint8_t* p = frame.pixels.data() + (size_t(top + y) * 50 + size_t(left + x)) * 4;
    return Rgb{p[2], p[1], p[0]};
  });
  // The encodings must match byte for byte. Quality 60 uses 2×2 luma sampling and 95 uses 1×1, so
  // both paths read the strided view.
  for (int quality : {60, 95}) EXPECT_EQ(encode(rect, quality), encode(copy, quality)) << quality;
}

TEST(JpegEncode, AlphaIsIgnored) {
  Image image = noise_image(19, 11, 3);
  const auto opaque = encode(image, 85);
  // Every alpha byte is overwritten with a different value, yet the output must not change.
  for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = uint8_t(i);
  EXPECT_EQ(encode(image, 85), opaque);
}

// A block holding amplitude × cos((2x+1)uπ/16) × cos((2y+1)vπ/16) has one
// DCT coefficient, ¼·C(u)·C(v)·amplitude·S(u)·S(v) with C(0) = 1/√2, S(0) = 8
// and C(k) = 1, S(k) = 4 otherwise; with all-1 tables it is quantised to that.
// The samples are whole 8-bit values centred on 0, as a decoder's are, even
// where the exact value lies on a half (pure blue's Cb, pure red's Cr are
// 127.5 and must not leave the 8-bit range).
TEST(JpegColor, SamplesAreRoundedToEightBits) {
  const struct {
    Rgb colour;
    float y, cb, cr;
  } cases[] = {
      {{0, 0, 0}, -128, 0, 0},       {{255, 255, 255}, 127, 0, 0}, {{0, 0, 255}, -99, 127, -21},
      {{255, 0, 0}, -52, -43, 127},  {{0, 255, 0}, 22, -84, -107}, {{0, 255, 255}, 51, 43, -128},
      {{10, 200, 33}, -4, -51, -81},
  };
  const int32_t width = int32_t(std::size(cases));
  const Image row = make_image(width, 1, [&](int32_t x, int32_t) { return cases[x].colour; });
  jpeg::ColorStrip strip;
  // The strip's padding is checked below, one column past the width on each of 8 rows.
  ASSERT_TRUE(strip.allocate(width, false));
  strip.load(row, 0);
  // One column of padding repeats the last pixel; every row repeats the first.
  for (int32_t x = 0; x <= width; ++x) {
    const auto& c = cases[std::min(x, width - 1)];
    SCOPED_TRACE("column " + std::to_string(x));
    for (int32_t r = 0; r < 8; ++r) {
      const size_t luma_at = size_t(r) * strip.luma_stride() + size_t(x);
      const size_t chroma_at = size_t(r) * strip.chroma_stride() + size_t(x);
      EXPECT_EQ(strip.luma()[luma_at], c.y);
      EXPECT_EQ(strip.chroma(1)[chroma_at], c.cb);
      EXPECT_EQ(strip.chroma(2)[chroma_at], c.cr);
    }
  }
}

TEST(JpegDct, CosineBlocksGiveOneCoefficient) {
  struct Case {
    int u, v;
    double amplitude;
  };
  std::array<uint8_t, 64> ones;
  ones.fill(1);
  // All-1 tables, so quantisation only rounds the transformed values.
  const jpeg::Divisors divisors = jpeg::quant_divisors(ones);
  for (const Case c : {Case{0, 0, 20}, Case{0, 0, -128}, Case{1, 0, 50}, Case{0, 3, -40},
                       Case{3, 5, 25}, Case{7, 7, 100}, Case{6, 1, -60}}) {
    SCOPED_TRACE(std::to_string(c.u) + "," + std::to_string(c.v));
    float block[64];
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        block[y * 8 + x] = float(c.amplitude * std::cos((2 * x + 1) * c.u * std::numbers::pi / 16) *
                                 std::cos((2 * y + 1) * c.v * std::numbers::pi / 16));
    jpeg::forward_dct(block);
    int16_t zigzag[64];
    jpeg::quantize(block, divisors, zigzag);
    // factor(0) = 8/√2 is C(0)·S(0), and 4 is C(k)·S(k) for k > 0. For u = v = 0 and amplitude 20,
    // the result is 20·32/4 = 160.
    auto factor = [](int k) { return k == 0 ? 8 / std::numbers::sqrt2 : 4.0; };
    const int expected = int(std::lround(c.amplitude * factor(c.u) * factor(c.v) / 4));
    for (int k = 0; k < 64; ++k) {
      const int natural = jpeg::kZigzag[k];
      // Coefficient (u, v) sits at natural index v·8 + u. Every other coefficient must quantise to
      // within 1 of 0.
      const bool target = natural == c.v * 8 + c.u;
      EXPECT_NEAR(zigzag[k], target ? expected : 0, 1) << "coefficient " << natural;
    }
  }
}

// Codes everyone can look up in T.81 Table K.3 to K.6.
TEST(JpegTables, StandardHuffmanCodes) {
  struct Case {
    const char* name;
    const jpeg::HuffmanSpec* spec;
    uint8_t symbol;
    uint16_t code;
    uint8_t length;
  };
  const Case cases[] = {
      {"luma DC 0", &jpeg::kDcLuminance, 0, 0b00, 2},
      {"luma DC 11", &jpeg::kDcLuminance, 11, 0b111111110, 9},
      {"chroma DC 0", &jpeg::kDcChrominance, 0, 0b00, 2},
      {"chroma DC 11", &jpeg::kDcChrominance, 11, 0b11111111110, 11},
      {"luma EOB", &jpeg::kAcLuminance, 0x00, 0b1010, 4},
      {"luma ZRL", &jpeg::kAcLuminance, 0xF0, 0b11111111001, 11},
      {"luma 0/1", &jpeg::kAcLuminance, 0x01, 0b00, 2},
      {"luma F/A", &jpeg::kAcLuminance, 0xFA, 0xFFFE, 16},
      {"chroma EOB", &jpeg::kAcChrominance, 0x00, 0b00, 2},
      {"chroma ZRL", &jpeg::kAcChrominance, 0xF0, 0b1111111010, 10},
      {"chroma F/A", &jpeg::kAcChrominance, 0xFA, 0xFFFE, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case checks a derived code's bits and length against the standard tables.
    const jpeg::HuffmanCodes codes = jpeg::derive_codes(*c.spec);
    EXPECT_EQ(codes.code[c.symbol], c.code);
    EXPECT_EQ(codes.length[c.symbol], c.length);
  }
}

// Baseline AC symbols pair a run of 0..15 with a size of 1..10, plus end-of-block 0x00 and the
// 16-zero run 0xF0. All 162 must have a nonzero code length.
TEST(JpegTables, EveryBaselineAcSymbolHasACode) {
  for (const jpeg::HuffmanSpec* spec : {&jpeg::kAcLuminance, &jpeg::kAcChrominance}) {
    const jpeg::HuffmanCodes codes = jpeg::derive_codes(*spec);
    for (int run = 0; run < 16; ++run)
      for (int size = 1; size <= 10; ++size)
        EXPECT_GT(codes.length[run << 4 | size], 0) << run << "/" << size;
    EXPECT_GT(codes.length[0x00], 0);
    EXPECT_GT(codes.length[0xF0], 0);
  }
}

}  // namespace
}  // namespace tolvex::testing
