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

// rho and pi combined: walking the lanes in pi's order from lane 1, each lane
// is rotated by the next offset and moved to the next position.
constexpr int kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPiOrder[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                              15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

void theta(KeccakState& a) {
  uint64_t column[5];
  for (int x = 0; x < 5; ++x) column[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
  for (int x = 0; x < 5; ++x) {
    uint64_t t = column[(x + 4) % 5] ^ std::rotl(column[(x + 1) % 5], 1);
    for (int y = 0; y < 25; y += 5) a[y + x] ^= t;
  }
}

void rho_pi(KeccakState& a) {
  uint64_t carried = a[1];
  for (int i = 0; i < 24; ++i) {
    uint64_t next = a[kPiOrder[i]];
    a[kPiOrder[i]] = std::rotl(carried, kRotations[i]);
    carried = next;
  }
}

void chi(KeccakState& a) {
  for (int y = 0; y < 25; y += 5) {
    uint64_t row[5];
    for (int x = 0; x < 5; ++x) row[x] = a[y + x];
    for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
  }
}

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void keccak_f1600(KeccakState& lanes) {
  for (uint64_t round_constant : kRoundConstants) {
    theta(lanes);
    rho_pi(lanes);
    chi(lanes);
    lanes[0] ^= round_constant;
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
  for (uint8_t& b : out) {
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
    b = uint8_t(lanes_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
}

}  // namespace tolvex
