// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 (FIPS 202), incremental and
// one-shot.
//
// Any thread; no shared state: each object belongs to one caller at a time.
// Outputs go to buffers the caller owns, so a secret output can be wiped by
// whoever holds it; internal state is wiped on destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "crypto/bytes.h"
#include "crypto/keccak.h"

namespace tolvex {

// A fixed-length SHA-3 hash of kBits (256 or 512).
template <size_t kBits>
class Sha3 {
 public:
  static_assert(kBits == 256 || kBits == 512);
  static constexpr size_t kDigestSize = kBits / 8;

  Sha3() : sponge_(200 - 2 * kDigestSize, 0x06) {}
  void update(ByteView data) { sponge_.absorb(data); }
  // Writes the digest of everything updated so far and starts over empty.
  void finish(std::span<uint8_t, kDigestSize> digest) {
    sponge_.squeeze(digest);
    sponge_.reset();
  }

 private:
  KeccakSponge sponge_;
};

using Sha3_256 = Sha3<256>;
using Sha3_512 = Sha3<512>;

// The output side of a SHAKE: squeeze as many bytes as wanted, in pieces of
// any size; the pieces join into one stream.
class ShakeReader {
 public:
  explicit ShakeReader(KeccakSponge sponge) : sponge_(std::move(sponge)) {}
  void squeeze(std::span<uint8_t> out) { sponge_.squeeze(out); }

 private:
  KeccakSponge sponge_;
};

// The input side of SHAKE128 or SHAKE256 (kSecurityBits 128 or 256).
template <size_t kSecurityBits>
class Shake {
 public:
  static_assert(kSecurityBits == 128 || kSecurityBits == 256);
  static constexpr size_t kRate = 200 - kSecurityBits / 4;

  Shake() : sponge_(kRate, 0x1f) {}
  void absorb(ByteView data) { sponge_.absorb(data); }
  // Ends the input: the reader yields the output of everything absorbed so
  // far; this object starts over empty.
  ShakeReader finish() {
    ShakeReader reader(std::move(sponge_));
    sponge_ = KeccakSponge(kRate, 0x1f);
    return reader;
  }

 private:
  KeccakSponge sponge_;
};

using Shake128 = Shake<128>;
using Shake256 = Shake<256>;

void sha3_256(ByteView data, std::span<uint8_t, 32> digest);
void sha3_512(ByteView data, std::span<uint8_t, 64> digest);
// Fills all of out with the output of SHAKE128/256 of data.
void shake128(ByteView data, std::span<uint8_t> out);
void shake256(ByteView data, std::span<uint8_t> out);

}  // namespace tolvex
