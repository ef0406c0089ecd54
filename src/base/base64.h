// Standard Base64 (RFC 4648 alphabet, "=" padding): the state file's tag,
// the WebSocket key and accept value, proxy credentials and PEM bodies.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvex {

std::string base64_encode(std::string_view bytes);

// Strict: a length that is a multiple of 4, padding only at the very end,
// no other byte outside the alphabet. None otherwise.
std::optional<std::string> base64_decode(std::string_view text);

// The value of one Base64 digit, or -1 for any other byte.
int base64_digit(char c);

}  // namespace tolvex
