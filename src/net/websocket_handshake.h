// The text side of the WebSocket opening handshake: the upgrade request, the
// expected Sec-WebSocket-Accept value, the checks on the server's response
// header, and whether a 401/403 answer means that the server refused the
// device key. Pure functions over strings; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex {

inline constexpr size_t kWsKeyRandomBytes = 16;
inline constexpr size_t kWsHeaderValueMax = 127;
inline constexpr size_t kWsRejectionBodyMax = 4096;

// Standard Base64 (with "=" padding) of the 16 random bytes: the
// Sec-WebSocket-Key text.
std::string ws_handshake_key(const uint8_t random[kWsKeyRandomBytes]);

// Base64 of SHA-1 over key + the RFC 6455 GUID; empty when the digest
// failed, which ws_upgrade_headers_ok never accepts.
std::string ws_expected_accept(std::string_view key);

// The whole upgrade request, ending in the empty line. It carries the bearer
// token: the caller wipes it after sending.
std::string ws_upgrade_request(std::string_view path, std::string_view host_header,
                               std::string_view key, std::string_view bearer_token);

// The value of header line `name` (ASCII case ignored) among the lines after
// the status line, trimmed of spaces and tabs and cut to 127 bytes; nullopt
// when no line has that name. `header` is the response header text, up to and
// including its empty line (or without it).
std::optional<std::string> ws_header_value(std::string_view header, std::string_view name);

// True when the response header carries the three lines a successful upgrade
// needs: Upgrade with the token "websocket", Connection with the token
// "upgrade", and Sec-WebSocket-Accept equal to expected_accept.
bool ws_upgrade_headers_ok(std::string_view header, std::string_view expected_accept);

// What the X-Tolvex-Key-Rejected line says: true when its value is "1",
// false for any other value, nullopt when there is no such line.
std::optional<bool> ws_key_rejected_by_header(std::string_view header);

// Whether a 401 or 403 answer says that the device key was refused: the
// X-Tolvex-Key-Rejected line decides when present; otherwise a JSON content
// type and a body holding an object whose "error" is a string (with only
// white space and hexadecimal digits around it, so chunk-size lines pass).
// Any other status is false.
bool ws_key_rejected(int status, std::string_view header, std::string_view body);

// X-Tolvex-Key-Reason equals "deleted", ASCII case ignored.
bool ws_key_reason_deleted(std::string_view header);

}  // namespace tolvex
