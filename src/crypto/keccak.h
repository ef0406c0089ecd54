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

}  // namespace tolvex
