// ML-KEM-768 encapsulation (FIPS 203): the sending half of the key agreement,
// towards an encapsulation key whose decapsulation key someone else holds.
// Decapsulation and key generation are deliberately absent.
//
// Any thread; no shared state. Deterministic given the randomness m, which
// the caller draws (and wipes). Every intermediate secret is wiped before
// returning; the outputs belong to the caller, who wipes them in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/status.h"
#include "crypto/bytes.h"

namespace tolvex {

inline constexpr size_t kMlkem768EncapsulationKeySize = 1184;  // 3 x 384 + 32-byte seed
inline constexpr size_t kMlkem768CiphertextSize = 1088;
inline constexpr size_t kMlkemSharedSecretSize = 32;
inline constexpr size_t kMlkemRandomnessSize = 32;

// The input checks of ML-KEM.Encaps: the length, and the modulus check (every
// 12-bit coefficient of the encoded part below 3329).
Status mlkem768_check_key(ByteView encapsulation_key);

// ML-KEM.Encaps_internal after those checks: (K, r) = G(m || H(ek)), the
// ciphertext is K-PKE.Encrypt(ek, m, r), the shared secret is K. On failure
// both outputs are zeroed.
Status mlkem768_encapsulate(ByteView encapsulation_key,
                            std::span<const uint8_t, kMlkemRandomnessSize> m,
                            std::span<uint8_t, kMlkem768CiphertextSize> ciphertext,
                            std::span<uint8_t, kMlkemSharedSecretSize> shared_secret);

}  // namespace tolvex
