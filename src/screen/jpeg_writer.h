// The output of one JPEG encoding: a byte buffer that starts at 64 KiB and
// doubles, and the bit packer of the entropy-coded data (byte stuffing after
// every 0xFF, padding with 1 bits).
//
// Writes do not check for room: the encoder reserves the worst case of a
// marker or an MCU first, so the per-coefficient path stays branch-light.
// One writer per encoding; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvex::jpeg {

class JpegWriter {
 public:
  static constexpr size_t kFirstCapacity = 64 * 1024;

  // Makes room for `more` bytes; false when the buffer cannot grow.
  bool reserve(size_t more);

  void put_byte(uint8_t b) { data_[size_++] = b; }
  void put_u16(uint16_t v) {
    put_byte(uint8_t(v >> 8));
    put_byte(uint8_t(v));
  }
  void put_bytes(const uint8_t* p, size_t n);

  // Appends the low `length` bits of `bits` (length ≤ 32) to the entropy-coded
  // data.
  void put_bits(uint32_t bits, int length) {
    acc_ = (acc_ << length) | bits;
    count_ += length;
    if (count_ >= 32) emit_word();
  }
  // Ends the entropy-coded data on a byte boundary, padding with 1 bits.
  void flush_bits();

  // The bytes written so far; the writer is empty afterwards.
  std::vector<uint8_t> take();

 private:
  void emit_word();
  void emit_stuffed(uint8_t b) {
    put_byte(b);
    if (b == 0xFF) put_byte(0);
  }

  std::vector<uint8_t> buffer_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint64_t acc_ = 0;  // pending bits are the low count_ bits
  int count_ = 0;
};

}  // namespace tolvex::jpeg
