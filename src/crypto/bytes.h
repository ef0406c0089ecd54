// Byte views shared by the crypto primitives. Header only; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tolvex {

// Read-only bytes handed to a primitive; the caller keeps ownership.
using ByteView = std::span<const uint8_t>;

// The bytes of a text, for hashing or authenticating it as it is.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace tolvex
