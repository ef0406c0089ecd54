// The fixed tables of the baseline JPEG encoder: zig-zag order, the example
// quantisation tables of ITU-T T.81 Annex K.1 scaled by quality, and the
// standard Huffman tables of Annex K.3 with the codes derived from them.
//
// Constant data and pure functions: any thread.
#pragma once

#include <array>
#include <cstdint>

namespace tolvex::jpeg {

// kZigzag[k] is the natural (row-major) index of the k-th coefficient in
// zig-zag order.
extern const std::array<uint8_t, 64> kZigzag;

// Annex K.1 tables in natural order.
extern const std::array<uint8_t, 64> kLuminanceQuant;
extern const std::array<uint8_t, 64> kChrominanceQuant;

// A table in natural order scaled for quality 1..100: S = 5000 / q below 50,
// else 200 - 2q; each entry (entry × S + 50) / 100, clamped to 1..255.
std::array<uint8_t, 64> scaled_quant_table(const std::array<uint8_t, 64>& base, int quality);

// A Huffman table as it is written in a DHT segment: the number of codes of
// each length 1..16, then the symbols in code order.
struct HuffmanSpec {
  std::array<uint8_t, 16> counts;
  const uint8_t* symbols;
  int symbol_count;
};

extern const HuffmanSpec kDcLuminance;
extern const HuffmanSpec kAcLuminance;
extern const HuffmanSpec kDcChrominance;
extern const HuffmanSpec kAcChrominance;

// Code and length of every symbol; length 0 for a symbol without a code.
struct HuffmanCodes {
  std::array<uint16_t, 256> code{};
  std::array<uint8_t, 256> length{};
};

// The canonical codes of T.81 Annex C.
HuffmanCodes derive_codes(const HuffmanSpec& spec);

}  // namespace tolvex::jpeg
