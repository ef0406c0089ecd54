/*
 * Splits a JPEG byte string into its marker segments up to the start of scan plus the
 * entropy-coded tail, then reads the quantisation and Huffman tables out of those segments into
 * maps, so that two files can be compared table by table. read_jpeg_layout must run first, because
 * the table readers only look at the segments it kept.
 */
#include "jpeg_segments.h"

#include <algorithm>

namespace tolvex::testing {

std::optional<JpegLayout> read_jpeg_layout(const std::vector<uint8_t>& file) {
  if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8) return std::nullopt;
  JpegLayout layout;
  size_t at = 2;
  while (true) {
    // A segment that does not begin with 0xFF, or whose four header bytes pass the end, makes the
    // whole file unreadable rather than cutting it short.
    if (at + 4 > file.size() || file[at] != 0xFF) return std::nullopt;
    const uint8_t marker = file[at + 1];
    // The big-endian length counts its own two bytes. For example, 0x00 0x43 gives 67, so the body
    // is 65 bytes: one 8-bit DQT table.
    const size_t length = size_t(file[at + 2]) << 8 | file[at + 3];
    if (length < 2 || at + 2 + length > file.size()) return std::nullopt;
    layout.segments.push_back({marker, std::vector<uint8_t>(file.begin() + long(at + 4),
                                                            file.begin() + long(at + 2 + length))});
    at += 2 + length;
    // SOS is the last segment kept, and every byte after its header is scan data.
    if (marker == 0xDA) break;
  }
  layout.ends_with_eoi =
      file.size() >= at + 2 && file[file.size() - 2] == 0xFF && file.back() == 0xD9;
  // Without a closing FF D9, the scan runs to the very end of the file.
  const size_t scan_end = layout.ends_with_eoi ? file.size() - 2 : file.size();
  layout.scan.assign(file.begin() + long(at), file.begin() + long(scan_end));
  return layout;
}

std::map<int, std::vector<uint8_t>> quant_tables(const JpegLayout& layout) {
  std::map<int, std::vector<uint8_t>> tables;
  for (const JpegSegment& s : layout.segments) {
    if (s.marker != 0xDB) continue;
    // Each 8-bit table is an id byte plus 64 values, 65 bytes in all. The low nibble is the id,
    // and a later table with the same id replaces the earlier one.
    for (size_t at = 0; at + 65 <= s.body.size(); at += 65)  // 8-bit tables only
      tables[s.body[at] & 0x0F].assign(s.body.begin() + long(at + 1),
                                       s.body.begin() + long(at + 65));
  }
  return tables;
}

std::map<int, std::vector<uint8_t>> huffman_tables(const JpegLayout& layout) {
  std::map<int, std::vector<uint8_t>> tables;
  for (const JpegSegment& s : layout.segments) {
    if (s.marker != 0xC4) continue;
    size_t at = 0;
    while (at + 17 <= s.body.size()) {
      size_t symbols = 0;
      for (size_t i = 1; i <= 16; ++i) symbols += s.body[at + i];
      const size_t end = std::min(s.body.size(), at + 17 + symbols);
      // The key works out to the header byte itself. For example, 0x11, class 1 and id 1, gives 1
      // × 16 + 1 = 17.
      const int key = (s.body[at] >> 4) * 16 + (s.body[at] & 0x0F);
      tables[key].assign(s.body.begin() + long(at + 1), s.body.begin() + long(end));
      at = end;
    }
  }
  return tables;
}

}  // namespace tolvex::testing
