// The "admin_auth" member of a request, decoded strictly: an object with
// "v" (exactly the integer 1), "seq" (an unsigned 64-bit integer of at
// least 1, written as plain digits), "mac" (64 lower-case hex digits) and
// an optional "actor" (at most 128 bytes, no LF or CR). Any other member, a
// repeated member or a member of the wrong type makes the whole object
// invalid.
//
// Pure; any thread. Fuzzed by tests/fuzz/admin_auth_fuzz.cc.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/sha256.h"
#include "json/json.h"

namespace tolvex {

struct AdminAuth {
  uint64_t seq = 0;
  std::array<uint8_t, kSha256Size> mac{};
  std::string actor;
};

// message_text is the whole JSON text the object was parsed from: "seq" is
// read from its digits, since a JSON number past 2^63-1 has no exact value
// in the parsed form.
std::optional<AdminAuth> admin_auth_decode(const json_value& auth, std::string_view message_text);

// Plain decimal digits (no sign, fraction or exponent) of a value from 1 to
// 2^64-1.
std::optional<uint64_t> parse_seq_digits(std::string_view text);

}  // namespace tolvex
