// A small reader of JPEG marker segments for the tests: enough to find the
// tables and the frame header in our files and in the reference encoder's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tolvex::testing {

struct JpegSegment {
  uint8_t marker = 0;         // the byte after 0xFF
  std::vector<uint8_t> body;  // without the length field
};

struct JpegLayout {
  std::vector<JpegSegment> segments;  // SOI's successors up to and including SOS
  std::vector<uint8_t> scan;          // entropy-coded bytes after SOS, before EOI
  bool ends_with_eoi = false;
};

// nullopt when the bytes do not start with SOI or a segment runs past the end.
std::optional<JpegLayout> read_jpeg_layout(const std::vector<uint8_t>& file);

// DQT tables by id, as stored (zig-zag order).
std::map<int, std::vector<uint8_t>> quant_tables(const JpegLayout& layout);
// DHT tables by class × 16 + id, as stored (counts then symbols).
std::map<int, std::vector<uint8_t>> huffman_tables(const JpegLayout& layout);

}  // namespace tolvex::testing
