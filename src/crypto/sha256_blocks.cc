/*
 * Runs the SHA-256 compression function over whole 64-byte blocks, updating an eight-word state in
 * place; padding and length encoding are the caller's job. There is a portable path and one built
 * on the x86 SHA instructions, and both give the same state. sha256_best_blocks picks between them
 * from a CPUID check that runs once and is cached. A block count of zero leaves the state
 * unchanged.
 */
#include "crypto/sha256_blocks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TOLVEX_SHA256_X86 1
#endif

namespace tolvex {

namespace {

// The 64 round constants, indexed by round. The x86 path loads them four at a time, so their order
// must match the rounds exactly.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// SHA-256 reads message words big-endian whatever the host byte order.
uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Expands the 16 message words into the 64-word schedule, then runs 64 rounds on copies of the
// state. Adding the copies back into state at the end is the feed-forward that chains one block to
// the next.
void portable_block(uint32_t state[8], const uint8_t* block) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
  for (int t = 16; t < 64; ++t) {
    const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 64; ++t) {
    const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                        kRound[t] + w[t];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

#ifdef TOLVEX_SHA256_X86

// The SHA instructions keep the eight words as two lanes-of-four, ABEF and
// CDGH, and each sha256rnds2 does two rounds; the state is rearranged into
// that shape once per call rather than once per block.
__attribute__((target("sha,sse4.1"))) void x86_sha_blocks(uint32_t state[8], const uint8_t* data,
                                                          size_t blocks) {
  // Applied to every 16-byte message load, so the words reach the SHA instructions in big-endian
  // order.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // state holds a..h in order. The two shuffles plus the alignr and blend build the ABEF and CDGH
  // lanes, and the reverse steps after the loop must undo exactly these.
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; blocks > 0; --blocks, data += 64) {
    // Kept for the feed-forward addition once all 64 rounds of this block are done.
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i w[16];
    for (int i = 0; i < 16; ++i) {
      // Each w[i] holds four schedule words. The first four come straight from the block; each
      // later one is built from the four before it by msg1 and msg2, giving 16 groups for 64
      // rounds.
      if (i < 4) {
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                                byte_swap);
      } else {
        const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w[i - 4], w[i - 3]),
                                              _mm_alignr_epi8(w[i - 1], w[i - 2], 4));
        w[i] = _mm_sha256msg2_epu32(partial, w[i - 1]);
      }
      // Adds the four constants for rounds 4i to 4i+3. Each sha256rnds2 uses the low two sums, so
      // the shuffle brings the upper two down for the second call.
      __m128i msg = _mm_add_epi32(
          w[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  // Undoes the ABEF/CDGH layout and returns the words to a..h order before the store.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}

// Needs SSSE3 for the byte shuffle and SSE4.1 for the blend, plus the SHA flag from leaf 7. If
// either CPUID leaf is unavailable, the answer is false.
bool detect_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = ecx & bit_SSSE3;
  const bool sse41 = ecx & bit_SSE4_1;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = ebx & bit_SHA;
  return ssse3 && sse41 && sha;
}

#endif  // TOLVEX_SHA256_X86

}  // namespace

void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) portable_block(state, data);
}

#ifdef TOLVEX_SHA256_X86
void sha256_blocks_x86_sha(uint32_t state[8], const uint8_t* data, size_t blocks) {
  x86_sha_blocks(state, data, blocks);
}

bool sha256_cpu_has_extensions() {
  // A function-local static, so detection runs once and its initialisation is thread-safe under
  // C++11.
  static const bool has = detect_extensions();
  return has;
}
#else
// Never chosen: sha256_cpu_has_extensions() is false off x86.
void sha256_blocks_x86_sha(uint32_t state[8], const uint8_t* data, size_t blocks) {
  sha256_blocks_portable(state, data, blocks);
}

bool sha256_cpu_has_extensions() { return false; }
#endif

// Returns a plain function pointer, so a caller can choose once and reuse it for every block it
// hashes.
Sha256BlockFn sha256_best_blocks() {
  return sha256_cpu_has_extensions() ? &sha256_blocks_x86_sha : &sha256_blocks_portable;
}

}  // namespace tolvex
