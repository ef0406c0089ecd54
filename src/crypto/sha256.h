// SHA-256 (our own, crypto/sha256_stream.h), HMAC-SHA256 (RFC 2104) and
// HKDF-SHA256 (RFC 5869), the latter two computed by mbedTLS; this module
// turns its return codes into Status values.
//
// Any thread; no shared state. Outputs go to buffers the caller owns, so
// derived keys and codes can be wiped by whoever holds them; mbedTLS wipes
// its own contexts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/status.h"
#include "crypto/bytes.h"

namespace tolvex {

inline constexpr size_t kSha256Size = 32;
// RFC 5869: at most 255 blocks of output.
inline constexpr size_t kHkdfSha256MaxOutput = 255 * kSha256Size;

Status sha256(ByteView data, std::span<uint8_t, kSha256Size> digest);

// HMAC-SHA256 of the concatenation of message_parts, so a message made of
// several fields need not be copied into one buffer first.
Status hmac_sha256(ByteView key, std::initializer_list<ByteView> message_parts,
                   std::span<uint8_t, kSha256Size> code);

// Fills all of out (1 to kHkdfSha256MaxOutput bytes) with HKDF-SHA256 output.
// An empty salt means HashLen zero bytes, as the RFC says. On failure out is
// zeroed.
Status hkdf_sha256(ByteView salt, ByteView input_key_material, ByteView info,
                   std::span<uint8_t> out);

}  // namespace tolvex
