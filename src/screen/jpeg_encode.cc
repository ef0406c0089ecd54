#include "screen/jpeg_encode.h"

#include <algorithm>

#include "screen/jpeg_color.h"
#include "screen/jpeg_dct.h"
#include "screen/jpeg_entropy.h"
#include "screen/jpeg_markers.h"
#include "screen/jpeg_tables.h"
#include "screen/jpeg_writer.h"

namespace tolvex {

namespace {

using jpeg::BlockCoder;
using jpeg::ColorStrip;
using jpeg::Divisors;
using jpeg::HuffmanCodes;
using jpeg::JpegWriter;

constexpr int kFrameLimit = 65535;
constexpr int kSubsampleUpTo = 90;
constexpr size_t kMcuBytes = 6 * jpeg::kBlockBytes;

struct StandardCodes {
  HuffmanCodes dc_luma = jpeg::derive_codes(jpeg::kDcLuminance);
  HuffmanCodes ac_luma = jpeg::derive_codes(jpeg::kAcLuminance);
  HuffmanCodes dc_chroma = jpeg::derive_codes(jpeg::kDcChrominance);
  HuffmanCodes ac_chroma = jpeg::derive_codes(jpeg::kAcChrominance);
};

const StandardCodes& standard_codes() {
  static const StandardCodes codes;
  return codes;
}

// The per-encoding state of the scan.
struct Scan {
  Divisors luma_divisors{};
  Divisors chroma_divisors{};
  BlockCoder y, cb, cr;
};

void code_block(JpegWriter& out, const float* plane, size_t stride, int32_t x, int32_t y,
                const Divisors& divisors, BlockCoder& coder) {
  float block[64];
  int16_t zigzag[64];
  jpeg::load_block(plane, stride, x, y, block);
  jpeg::forward_dct(block);
  const uint64_t nonzero = jpeg::quantize(block, divisors, zigzag);
  jpeg::encode_block(out, zigzag, nonzero, coder);
}

void code_mcu(JpegWriter& out, const ColorStrip& strip, int32_t mcu, Scan& scan) {
  const int32_t size = strip.mcu_size();
  for (int32_t y = 0; y < size; y += 8)
    for (int32_t x = 0; x < size; x += 8)
      code_block(out, strip.luma(), strip.luma_stride(), mcu * size + x, y, scan.luma_divisors,
                 scan.y);
  code_block(out, strip.chroma(1), strip.chroma_stride(), mcu * 8, 0, scan.chroma_divisors,
             scan.cb);
  code_block(out, strip.chroma(2), strip.chroma_stride(), mcu * 8, 0, scan.chroma_divisors,
             scan.cr);
}

jpeg::FrameHeader frame_header(const ImageView& image, int quality) {
  jpeg::FrameHeader header;
  header.width = uint16_t(image.width);
  header.height = uint16_t(image.height);
  header.subsampled = quality <= kSubsampleUpTo;
  header.luma_quant = jpeg::scaled_quant_table(jpeg::kLuminanceQuant, quality);
  header.chroma_quant = jpeg::scaled_quant_table(jpeg::kChrominanceQuant, quality);
  return header;
}

Scan make_scan(const jpeg::FrameHeader& header) {
  const StandardCodes& codes = standard_codes();
  Scan scan;
  scan.luma_divisors = jpeg::quant_divisors(header.luma_quant);
  scan.chroma_divisors = jpeg::quant_divisors(header.chroma_quant);
  scan.y = BlockCoder{&codes.dc_luma, &codes.ac_luma, 0};
  scan.cb = BlockCoder{&codes.dc_chroma, &codes.ac_chroma, 0};
  scan.cr = BlockCoder{&codes.dc_chroma, &codes.ac_chroma, 0};
  return scan;
}

// False when the output cannot grow.
bool code_image(JpegWriter& out, const ImageView& image, ColorStrip& strip, Scan& scan) {
  for (int32_t top = 0; top < image.height; top += strip.mcu_size()) {
    strip.load(image, top);
    for (int32_t mcu = 0; mcu < strip.mcu_count(); ++mcu) {
      if (!out.reserve(kMcuBytes)) return false;
      code_mcu(out, strip, mcu, scan);
    }
  }
  if (!out.reserve(16)) return false;
  out.flush_bits();
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> jpeg_encode(const ImageView& image, int quality) {
  if (!image.usable()) return Error{kJpegEmptyImage, 0};
  if (image.width > kFrameLimit || image.height > kFrameLimit) return Error{kJpegFailed, 0};
  const jpeg::FrameHeader header = frame_header(image, std::clamp(quality, 1, 100));
  ColorStrip strip;
  JpegWriter out;
  if (!strip.allocate(image.width, header.subsampled) || !out.reserve(jpeg::kHeaderBytes))
    return Error{kJpegNoMemory, 0};
  jpeg::write_headers(out, header);
  Scan scan = make_scan(header);
  if (!code_image(out, image, strip, scan)) return Error{kJpegNoMemory, 0};
  jpeg::write_end(out);
  return out.take();
}

}  // namespace tolvex
