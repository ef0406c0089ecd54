/*
 * Implements the single and four-way Keccak permutations and the two sponge types built on them.
 * KeccakSponge switches from absorbing to squeezing on its first squeeze, which pads with the
 * suffix and the final 0x80 bit. KeccakLanes4 leaves padding and permuting to its caller, lane by
 * lane. The four-way permutation picks AVX-512VL, then AVX2, then a portable loop over one state
 * at a time. Byte at of the rate is bits 8*(at%8) of lane at/8, little-endian.
 */
#include "crypto/keccak.h"

#include <bit>
#include <cassert>

#include "base/wipe.h"
#include "crypto/cpu.h"
#include "crypto/keccak_rounds.h"

namespace tolvex {

namespace keccak_detail {
// keccak_x4_avx2.cc
void permute_x4_avx2(uint64_t* state);
// keccak_x4_avx512.cc
void permute_x4_avx512(uint64_t* state);
}  // namespace keccak_detail

namespace {

// Assembles the value byte by byte, so it reads little-endian whatever the host byte order or
// alignment.
uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

void keccak_f1600(KeccakState& a) { keccak_detail::permute(a.data()); }

void keccak_f1600_x4(KeccakState4& s) {
#if defined(__x86_64__)
  if (crypto_cpu::use_avx512vl()) {
    keccak_detail::permute_x4_avx512(s.lanes);
    return;
  }
  if (crypto_cpu::use_avx2()) {
    keccak_detail::permute_x4_avx2(s.lanes);
    return;
  }
#endif
  // Portable path: gathers state w's 25 lanes (stride 4) into one state, permutes it and scatters
  // it back; the copy is wiped because it holds sponge state.
  for (size_t w = 0; w < 4; ++w) {
    KeccakState one;
    for (size_t i = 0; i < 25; ++i) one[i] = s.lanes[4 * i + w];
    keccak_f1600(one);
    for (size_t i = 0; i < 25; ++i) s.lanes[4 * i + w] = one[i];
    secure_wipe(one.data(), sizeof one);
  }
}

KeccakSponge::~KeccakSponge() { secure_wipe(lanes_.data(), sizeof lanes_); }

KeccakSponge::KeccakSponge(KeccakSponge&& other) noexcept
    : lanes_(other.lanes_),
      rate_(other.rate_),
      pos_(other.pos_),
      suffix_(other.suffix_),
      squeezing_(other.squeezing_) {
  // The source is wiped so that no copy of what it absorbed remains; its rate and suffix stay, so
  // it is usable as a fresh sponge.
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
    // Whole-lane path only on a lane boundary with eight bytes left; rate is a multiple of 8, so
    // pos_ cannot pass rate_.
    if (pos_ % 8 == 0 && data.size() - i >= 8) {
      lanes_[pos_ / 8] ^= load_le64(data.data() + i);  // a whole lane at once
      pos_ += 8;
      i += 8;
    } else {
      xor_byte(pos_++, data[i++]);
    }
    // A full block is permuted at once, so pos_ is below rate_ on return and pad_and_switch always
    // has room at pos_.
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::pad_and_switch() {
  // When pos_ is rate_ - 1 both XORs hit the same byte: for SHA-3, 0x06 ^ 0x80 gives 0x86.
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
    // The permutation waits until more output is needed, so a squeeze ending on a block boundary
    // costs no extra permutation.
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

KeccakLanes4::~KeccakLanes4() { secure_wipe(state_.lanes, sizeof state_.lanes); }

void KeccakLanes4::start(size_t w, size_t rate, uint8_t suffix) {
  for (size_t i = 0; i < 25; ++i) state_.lanes[4 * i + w] = 0;
  rate_[w] = rate;
  pos_[w] = 0;
  suffix_[w] = suffix;
}

void KeccakLanes4::xor_byte(size_t w, size_t at, uint8_t b) {
  state_.lanes[4 * (at / 8) + w] ^= uint64_t(b) << (8 * (at % 8));
}

size_t KeccakLanes4::absorb(size_t w, ByteView data) {
  size_t taken = 0;
  // Stops at the rate without permuting; the caller permutes and absorbs the rest.
  while (taken < data.size() && pos_[w] < rate_[w]) {
    if (pos_[w] % 8 == 0 && data.size() - taken >= 8 && rate_[w] - pos_[w] >= 8) {
      state_.lanes[4 * (pos_[w] / 8) + w] ^= load_le64(data.data() + taken);  // a whole lane
      pos_[w] += 8;
      taken += 8;
    } else {
      xor_byte(w, pos_[w]++, data[taken++]);
    }
  }
  return taken;
}

void KeccakLanes4::finish_absorbing(size_t w) {
  assert(pos_[w] < rate_[w]);
  xor_byte(w, pos_[w], suffix_[w]);
  xor_byte(w, rate_[w] - 1, 0x80);
}

void KeccakLanes4::permute() {
  keccak_f1600_x4(state_);
  // All four positions reset, idle lanes included, since every state was permuted.
  for (size_t& pos : pos_) pos = 0;
}

void KeccakLanes4::read(size_t w, std::span<uint8_t> out) const {
  assert(out.size() <= rate_[w]);
  size_t i = 0;
  // Always reads from the start of the block; pos_ is neither used nor advanced.
  for (; i + 8 <= out.size(); i += 8) store_le64(out.data() + i, state_.lanes[4 * (i / 8) + w]);
  for (; i < out.size(); ++i) out[i] = uint8_t(state_.lanes[4 * (i / 8) + w] >> (8 * (i % 8)));
}

}  // namespace tolvex
