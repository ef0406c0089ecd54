#include "screen/jpeg_markers.h"

#include "screen/jpeg_tables.h"

namespace tolvex::jpeg {

namespace {

void write_jfif(JpegWriter& out) {
  static const uint8_t kIdentifier[] = {'J', 'F', 'I', 'F', 0};
  out.put_u16(0xFFE0);
  out.put_u16(16);
  out.put_bytes(kIdentifier, sizeof kIdentifier);
  out.put_u16(0x0101);  // version 1.01
  out.put_byte(0);      // density units: none, the densities give the aspect ratio
  out.put_u16(1);
  out.put_u16(1);
  out.put_byte(0);  // no thumbnail
  out.put_byte(0);
}

void write_quant(JpegWriter& out, int id, const std::array<uint8_t, 64>& natural) {
  out.put_u16(0xFFDB);
  out.put_u16(2 + 1 + 64);
  out.put_byte(uint8_t(id));  // 8-bit precision
  for (int k = 0; k < 64; ++k) out.put_byte(natural[kZigzag[k]]);
}

void write_frame(JpegWriter& out, const FrameHeader& header) {
  out.put_u16(0xFFC0);
  out.put_u16(8 + 3 * 3);
  out.put_byte(8);
  out.put_u16(header.height);
  out.put_u16(header.width);
  out.put_byte(3);
  const uint8_t luma_sampling = header.subsampled ? 0x22 : 0x11;
  const uint8_t components[3][3] = {{1, luma_sampling, 0}, {2, 0x11, 1}, {3, 0x11, 1}};
  for (const auto& c : components) out.put_bytes(c, 3);
}

void write_huffman(JpegWriter& out, int table_class, int id, const HuffmanSpec& spec) {
  out.put_u16(0xFFC4);
  out.put_u16(uint16_t(2 + 1 + 16 + spec.symbol_count));
  out.put_byte(uint8_t(table_class << 4 | id));
  out.put_bytes(spec.counts.data(), 16);
  out.put_bytes(spec.symbols, size_t(spec.symbol_count));
}

void write_scan(JpegWriter& out) {
  static const uint8_t kSos[] = {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  out.put_bytes(kSos, sizeof kSos);
}

}  // namespace

void write_headers(JpegWriter& out, const FrameHeader& header) {
  out.put_u16(0xFFD8);
  write_jfif(out);
  write_quant(out, 0, header.luma_quant);
  write_quant(out, 1, header.chroma_quant);
  write_frame(out, header);
  write_huffman(out, 0, 0, kDcLuminance);
  write_huffman(out, 1, 0, kAcLuminance);
  write_huffman(out, 0, 1, kDcChrominance);
  write_huffman(out, 1, 1, kAcChrominance);
  write_scan(out);
}

void write_end(JpegWriter& out) { out.put_u16(0xFFD9); }

}  // namespace tolvex::jpeg
