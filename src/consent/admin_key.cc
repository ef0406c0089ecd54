/*
 * Parses the build's administrator key texts into an AdminKey and judges whether the key can be
 * used. admin_key_from_parts decodes only the P-256 point's hex and copies the identifier and
 * ML-KEM bytes as given. admin_key_check then tests the identifier, the ML-KEM key and the point,
 * in that order.
 */
#include "consent/admin_key.h"

#include <mbedtls/ecp.h>

#include "base/build_config.h"
#include "crypto/mlkem768.h"

namespace tolvex {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts only lowercase digits, whereas decode_hex accepts both cases.
bool is_key_id(std::string_view id) {
  if (id.size() != kAdminKeyIdSize) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An uncompressed point that lies on P-256 (and is not the point at
// infinity); mbedTLS checks the curve equation and the coordinate ranges.
bool on_p256(const std::array<uint8_t, kP256PointSize>& point) {
  // The 0x04 prefix is tested first, so a compressed or malformed encoding is refused before
  // mbedTLS is set up.
  if (point[0] != 0x04) return false;
  mbedtls_ecp_group group;
  mbedtls_ecp_point q;
  mbedtls_ecp_group_init(&group);
  mbedtls_ecp_point_init(&q);
  // The chain stops at the first failing call, and the group and point are freed below on every
  // path.
  const bool ok = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
                  mbedtls_ecp_point_read_binary(&group, &q, point.data(), point.size()) == 0 &&
                  mbedtls_ecp_check_pubkey(&group, &q) == 0;
  mbedtls_ecp_point_free(&q);
  mbedtls_ecp_group_free(&group);
  return ok;
}

}  // namespace


bool decode_hex(std::string_view text, std::span<uint8_t> out) {
  // The text must be exactly twice the output size, so the 65-byte point accepts only 130 digits.
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The high digit fills the top four bits: "4f" gives 4 << 4 | 15 = 0x4f. On a bad digit, out
    // may already hold the earlier bytes.
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

Result<AdminKey> admin_key_from_parts(std::string_view key_id, std::string_view ec_point_hex,
                                      ByteView mlkem_key) {
  AdminKey key;
  key.key_id = std::string(key_id);
  if (!decode_hex(ec_point_hex, key.ec_point)) return Error{"administrator P-256 key: not 130 hex digits"};
  key.mlkem_key.assign(mlkem_key.begin(), mlkem_key.end());
  return key;
}

AdminKey admin_key_from_build() {
  Result<AdminKey> key = admin_key_from_parts(
      build::kAdminKeyId, build::kAdminEcPubkeyHex,
      ByteView(build::kAdminMlkemPubkey, build::kAdminMlkemPubkeySize));
  // On a parse failure every field stays empty or zeroed, and admin_key_check then rejects the key
  // at its identifier.
  return key.ok() ? std::move(key.value()) : AdminKey{};
}

Status admin_key_check(const AdminKey& key) {
  if (!is_key_id(key.key_id)) return Error{"administrator key identifier: not 16 characters of 0-9a-f"};
  if (Status mlkem = mlkem768_check_key(key.mlkem_key); !mlkem.ok()) {
    return Error{"administrator ML-KEM-768 key: " + mlkem.message()};
  }
  if (!on_p256(key.ec_point)) return Error{"administrator P-256 key: not an uncompressed point on the curve"};
  return Status::Ok();
}

}  // namespace tolvex
