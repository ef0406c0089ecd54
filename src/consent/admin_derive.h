// The administrator key exchange of one connection and the authentication
// code of one administrator request, as functions of their inputs.
//
// A session key K is derived from a hybrid exchange with the built-in
// administrator keys: ML-KEM-768 encapsulation (shared secret S1) and
// ephemeral-static ECDH on P-256 (S2, the shared x-coordinate), combined
// by HKDF-SHA256 with a fresh 32-byte nonce as salt and a text that binds
// the key identifier, the device, the ciphertext and the ephemeral point.
// Every request an administrator signs carries HMAC-SHA256 under K over the
// method, the exact parameter text and a sequence number.
//
// Pure functions over caller-owned buffers; any thread. Every intermediate
// secret is wiped before returning; the outputs wipe themselves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "consent/admin_key.h"
#include "crypto/sha256.h"

namespace tolvex {

inline constexpr size_t kAdminNonceSize = 32;
inline constexpr size_t kAdminSessionKeySize = 32;
inline constexpr size_t kAdminInfoMax = 319;      // the HKDF info text stays below 320 bytes
inline constexpr size_t kAdminDeviceIdMax = 32;
inline constexpr size_t kAdminMethodMax = 128;
inline constexpr size_t kAdminActorMax = 128;

// The randomness of one derivation: nonce N, encapsulation randomness m and
// the ephemeral P-256 scalar (big-endian, 1 <= d < n). Wiped on destruction.
struct AdminDeriveRandomness {
  std::array<uint8_t, kAdminNonceSize> nonce{};
  std::array<uint8_t, 32> mlkem_m{};
  std::array<uint8_t, kP256CoordinateSize> ec_scalar{};
  AdminDeriveRandomness() = default;
  AdminDeriveRandomness(const AdminDeriveRandomness&) = delete;
  AdminDeriveRandomness& operator=(const AdminDeriveRandomness&) = delete;
  ~AdminDeriveRandomness();
};

// Fills out from random (which fills a buffer, false on failure), drawing
// the scalar again until it lies in [1, n).
Status admin_draw_randomness(const std::function<bool(void*, size_t)>& random,
                             AdminDeriveRandomness& out);

// What a derivation yields: the session key, the nonce as 64 lower-case hex
// digits and the "admin_kex" object text. Wiped on destruction.
struct AdminDerived {
  std::array<uint8_t, kAdminSessionKeySize> session_key{};
  std::string nonce_hex;
  std::string kex;
  AdminDerived() = default;
  AdminDerived(AdminDerived&& other) noexcept;
  AdminDerived& operator=(AdminDerived&&) = delete;
  ~AdminDerived();
};

// The device identifier may carry the session: 1 to 32 bytes without LF,
// CR or "|".
bool admin_device_id_ok(std::string_view device_id);
// A method may be signed: 1 to 128 bytes without LF, CR or "|".
bool admin_method_ok(std::string_view method);

// Derives a session for device_id with a usable key (admin_key_check).
Result<AdminDerived> admin_derive(const AdminKey& key, std::string_view device_id,
                                  const AdminDeriveRandomness& randomness);

// The code an administrator request must carry:
// HMAC-SHA256(K, "tolvex-admin-rpc-v1\n" L "\n" nonce "\n" seq "\n" method
// "\n" hex(SHA-256(params)) "\n" actor).
Status admin_request_mac(ByteView session_key, std::string_view device_id, std::string_view nonce_hex,
                         uint64_t seq, std::string_view method, std::string_view raw_params,
                         std::string_view actor, std::span<uint8_t, kSha256Size> code);

// Equal over all n bytes, taking the same time wherever they differ.
bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace tolvex
