#include "crypto/keccak.h"

#include <bit>
#include <cassert>

#include "base/wipe.h"

namespace tolvex {

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// One round is theta, rho and pi (into b), chi (back into a) and iota, with
// every lane index a constant so that the lanes live in registers.
void keccak_f1600(KeccakState& a) {
  uint64_t b[25];
  for (uint64_t round_constant : kRoundConstants) {
    const uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    const uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    const uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    const uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    const uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    const uint64_t d0 = c4 ^ std::rotl(c1, 1);
    const uint64_t d1 = c0 ^ std::rotl(c2, 1);
    const uint64_t d2 = c1 ^ std::rotl(c3, 1);
    const uint64_t d3 = c2 ^ std::rotl(c4, 1);
    const uint64_t d4 = c3 ^ std::rotl(c0, 1);
    b[0] = a[0] ^ d0;
    b[10] = std::rotl(a[1] ^ d1, 1);
    b[20] = std::rotl(a[2] ^ d2, 62);
    b[5] = std::rotl(a[3] ^ d3, 28);
    b[15] = std::rotl(a[4] ^ d4, 27);
    b[16] = std::rotl(a[5] ^ d0, 36);
    b[1] = std::rotl(a[6] ^ d1, 44);
    b[11] = std::rotl(a[7] ^ d2, 6);
    b[21] = std::rotl(a[8] ^ d3, 55);
    b[6] = std::rotl(a[9] ^ d4, 20);
    b[7] = std::rotl(a[10] ^ d0, 3);
    b[17] = std::rotl(a[11] ^ d1, 10);
    b[2] = std::rotl(a[12] ^ d2, 43);
    b[12] = std::rotl(a[13] ^ d3, 25);
    b[22] = std::rotl(a[14] ^ d4, 39);
    b[23] = std::rotl(a[15] ^ d0, 41);
    b[8] = std::rotl(a[16] ^ d1, 45);
    b[18] = std::rotl(a[17] ^ d2, 15);
    b[3] = std::rotl(a[18] ^ d3, 21);
    b[13] = std::rotl(a[19] ^ d4, 8);
    b[14] = std::rotl(a[20] ^ d0, 18);
    b[24] = std::rotl(a[21] ^ d1, 2);
    b[9] = std::rotl(a[22] ^ d2, 61);
    b[19] = std::rotl(a[23] ^ d3, 56);
    b[4] = std::rotl(a[24] ^ d4, 14);
    a[0] = b[0] ^ (~b[1] & b[2]);
    a[1] = b[1] ^ (~b[2] & b[3]);
    a[2] = b[2] ^ (~b[3] & b[4]);
    a[3] = b[3] ^ (~b[4] & b[0]);
    a[4] = b[4] ^ (~b[0] & b[1]);
    a[5] = b[5] ^ (~b[6] & b[7]);
    a[6] = b[6] ^ (~b[7] & b[8]);
    a[7] = b[7] ^ (~b[8] & b[9]);
    a[8] = b[8] ^ (~b[9] & b[5]);
    a[9] = b[9] ^ (~b[5] & b[6]);
    a[10] = b[10] ^ (~b[11] & b[12]);
    a[11] = b[11] ^ (~b[12] & b[13]);
    a[12] = b[12] ^ (~b[13] & b[14]);
    a[13] = b[13] ^ (~b[14] & b[10]);
    a[14] = b[14] ^ (~b[10] & b[11]);
    a[15] = b[15] ^ (~b[16] & b[17]);
    a[16] = b[16] ^ (~b[17] & b[18]);
    a[17] = b[17] ^ (~b[18] & b[19]);
    a[18] = b[18] ^ (~b[19] & b[15]);
    a[19] = b[19] ^ (~b[15] & b[16]);
    a[20] = b[20] ^ (~b[21] & b[22]);
    a[21] = b[21] ^ (~b[22] & b[23]);
    a[22] = b[22] ^ (~b[23] & b[24]);
    a[23] = b[23] ^ (~b[24] & b[20]);
    a[24] = b[24] ^ (~b[20] & b[21]);
    a[0] ^= round_constant;
  }
}

KeccakSponge::~KeccakSponge() { secure_wipe(lanes_.data(), sizeof lanes_); }

KeccakSponge::KeccakSponge(KeccakSponge&& other) noexcept
    : lanes_(other.lanes_),
      rate_(other.rate_),
      pos_(other.pos_),
      suffix_(other.suffix_),
      squeezing_(other.squeezing_) {
  other.reset();
}

KeccakSponge& KeccakSponge::operator=(KeccakSponge&& other) noexcept {
  if (this != &other) {
    lanes_ = other.lanes_;
    rate_ = other.rate_;
    pos_ = other.pos_;
    suffix_ = other.suffix_;
    squeezing_ = other.squeezing_;
    other.reset();
  }
  return *this;
}

void KeccakSponge::reset() {
  secure_wipe(lanes_.data(), sizeof lanes_);
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::xor_byte(size_t at, uint8_t b) {
  lanes_[at / 8] ^= uint64_t(b) << (8 * (at % 8));
}

void KeccakSponge::absorb(ByteView data) {
  assert(!squeezing_);
  size_t i = 0;
  while (i < data.size()) {
    if (pos_ % 8 == 0 && data.size() - i >= 8) {
      lanes_[pos_ / 8] ^= load_le64(data.data() + i);  // a whole lane at once
      pos_ += 8;
      i += 8;
    } else {
      xor_byte(pos_++, data[i++]);
    }
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::pad_and_switch() {
  xor_byte(pos_, suffix_);
  xor_byte(rate_ - 1, 0x80);
  keccak_f1600(lanes_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<uint8_t> out) {
  if (!squeezing_) pad_and_switch();
  size_t i = 0;
  while (i < out.size()) {
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && out.size() - i >= 8 && rate_ - pos_ >= 8) {
      store_le64(out.data() + i, lanes_[pos_ / 8]);  // a whole lane at once
      pos_ += 8;
      i += 8;
    } else {
      out[i++] = uint8_t(lanes_[pos_ / 8] >> (8 * (pos_ % 8)));
      ++pos_;
    }
  }
}

}  // namespace tolvex
