// The Keccak-f[1600] permutation and the sponge built on it (FIPS 202): the
// engine under SHA-3 and SHAKE (sha3.h is the interface to use).
//
// Any thread; no shared state: a sponge belongs to one caller at a time. The
// state is wiped when a sponge is destroyed or moved from, because SHAKE
// absorbs secrets (ML-KEM's randomness) and the state would reveal them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/bytes.h"

namespace tolvex {

using KeccakState = std::array<uint64_t, 25>;

// The 24-round permutation over 25 little-endian lanes.
void keccak_f1600(KeccakState& lanes);

// Four states side by side, lane i of state w at lanes[4 * i + w], for
// independent sponges that advance in step (matrix and noise sampling).
struct alignas(32) KeccakState4 {
  uint64_t lanes[100] = {};
};

// The permutation on all four states: in AVX-512VL or AVX2 vectors when the CPU has
// them, else one state after another.
void keccak_f1600_x4(KeccakState4& states);

class KeccakSponge {
 public:
  // rate: bytes absorbed or squeezed per permutation (a multiple of 8, below
  // 200). suffix: the domain bits followed by the first padding bit, as one
  // byte (0x06 for SHA-3, 0x1f for SHAKE).
  KeccakSponge(size_t rate, uint8_t suffix) : rate_(rate), suffix_(suffix) {}
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = delete;
  KeccakSponge& operator=(const KeccakSponge&) = delete;
  KeccakSponge(KeccakSponge&& other) noexcept;
  KeccakSponge& operator=(KeccakSponge&& other) noexcept;

  // Only while absorbing: the first squeeze pads and ends absorption. The
  // wrappers in sha3.h make a later absorb impossible to write.
  void absorb(ByteView data);
  void squeeze(std::span<uint8_t> out);
  // Back to the empty state, ready for a new message.
  void reset();

 private:
  void xor_byte(size_t at, uint8_t b);
  void pad_and_switch();

  KeccakState lanes_{};
  size_t rate_;
  size_t pos_ = 0;  // next byte of the rate to absorb into or squeeze from
  uint8_t suffix_;
  bool squeezing_ = false;
};

// Four independent sponges in the lanes of one KeccakState4, each with its
// own rate and suffix, advanced together by one four-way permutation: a
// caller that has several hashes to compute keeps all four lanes busy
// (ML-KEM's key hash, matrix and noise). Per lane: start, absorb, then
// finish_absorbing; after each permute() the lane's next rate bytes of
// output can be read, and the next permute() produces the following ones.
// The states are wiped on destruction: some inputs are secret.
class KeccakLanes4 {
 public:
  KeccakLanes4() = default;
  ~KeccakLanes4();
  KeccakLanes4(const KeccakLanes4&) = delete;
  KeccakLanes4& operator=(const KeccakLanes4&) = delete;

  // Lane w empties and starts a new message (rate and suffix as for
  // KeccakSponge).
  void start(size_t w, size_t rate, uint8_t suffix);
  // Absorbs as much of data as fits before the lane's next permutation;
  // returns how many bytes that was (then permute() and absorb the rest).
  size_t absorb(size_t w, ByteView data);
  // Whether lane w can absorb (or be padded) before the next permute().
  bool has_room(size_t w) const { return pos_[w] < rate_[w]; }
  // Pads lane w, which must have room: the next permute() makes its first
  // output block.
  void finish_absorbing(size_t w);
  void permute();
  // The first out.size() (at most rate) bytes of the lane's current output
  // block.
  void read(size_t w, std::span<uint8_t> out) const;

 private:
  void xor_byte(size_t w, size_t at, uint8_t b);

  KeccakState4 state_;
  size_t rate_[4] = {};
  size_t pos_[4] = {};
  uint8_t suffix_[4] = {};
};

}  // namespace tolvex
