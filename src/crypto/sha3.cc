/*
 * One-shot SHA3-256, SHA3-512, SHAKE128 and SHAKE256: each builds a fresh hasher, feeds it the
 * whole input once and writes the output into the caller's span.
 */
#include "crypto/sha3.h"

namespace tolvex {

void sha3_256(ByteView data, std::span<uint8_t, 32> digest) {
  Sha3_256 hash;
  hash.update(data);
  hash.finish(digest);
}

void sha3_512(ByteView data, std::span<uint8_t, 64> digest) {
  Sha3_512 hash;
  hash.update(data);
  hash.finish(digest);
}

void shake128(ByteView data, std::span<uint8_t> out) {
  Shake128 shake;
  shake.absorb(data);
  shake.finish().squeeze(out);
}

void shake256(ByteView data, std::span<uint8_t> out) {
  Shake256 shake;
  shake.absorb(data);
  shake.finish().squeeze(out);
}

}  // namespace tolvex
