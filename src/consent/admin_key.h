// The administrators' public keys built into the program, and whether they
// can be used: a 16-character key identifier, a P-256 point and an
// ML-KEM-768 encapsulation key. The values belong to the service's
// administrators and come with the build (TOLVEX_ADMIN_* settings).
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/status.h"
#include "crypto/bytes.h"

namespace tolvex {

inline constexpr size_t kAdminKeyIdSize = 16;
inline constexpr size_t kP256PointSize = 65;  // uncompressed: 0x04, x, y
inline constexpr size_t kP256CoordinateSize = 32;

struct AdminKey {
  std::string key_id;
  std::array<uint8_t, kP256PointSize> ec_point{};
  std::vector<uint8_t> mlkem_key;  // 1184 bytes when usable
};

// The key set of this build; fields stay empty (and the set unusable) when
// the build has none or its texts do not parse.
AdminKey admin_key_from_build();

// Builds a key set from its texts: the identifier, the point as 130 hex
// digits and the encapsulation key's bytes. Errors say which part is wrong.
Result<AdminKey> admin_key_from_parts(std::string_view key_id, std::string_view ec_point_hex,
                                      ByteView mlkem_key);

// Usable: the identifier is 16 characters of 0-9a-f, the encapsulation key
// passes the ML-KEM input checks (length, every coefficient below 3329),
// and the point is an uncompressed point on P-256 (a point off the curve
// would let an attacker learn the ephemeral scalar bit by bit).
Status admin_key_check(const AdminKey& key);

// Decodes hex of either case into exactly out.size() bytes.
bool decode_hex(std::string_view text, std::span<uint8_t> out);

}  // namespace tolvex
